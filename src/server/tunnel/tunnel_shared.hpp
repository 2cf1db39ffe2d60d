// What the tunnels of a running server share: its options, the table of local tunnels, the
// allow list and the tenants file, the memory budget for bodies and, on a node of a cluster, the node.
#pragma once

#include "server/budget/body_budget.hpp"
#include "server/cluster/cluster_node.hpp"
#include "server/inspector/inspector_service.hpp"
#include "server/options/server_options.hpp"
#include "server/tenants/tenant_service.hpp"
#include "server/tunnel/allow_list.hpp"
#include "server/tunnel/tunnel_table.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace vexor::server {

/// The part of a server's state that tunnel clients and relayed WebSockets use; the edge's
/// server_state adds what only visitor connections need.
struct tunnel_shared {
    /// The state for `opts`, with a budget of opts.max_buffered and nothing else yet.
    explicit tunnel_shared(server_options opts)
        : options(std::move(opts)),
          budget(std::make_shared<body_budget>(options.max_buffered)) {}

    const server_options options;  // final: nothing changes them once the server runs
    std::shared_ptr<body_budget> budget;  // request and reply bodies held in memory
    tunnel_table tunnels;
    std::unique_ptr<allow_list> allowed;    // null: every valid token is welcome
    std::shared_ptr<tenants::tenant_service> tenants;  // null: no tenants file
    std::shared_ptr<cluster_node> cluster;  // null: a single server
    std::string cluster_secret;             // what other nodes must show
    std::atomic<std::uint64_t> last_id{0};
    std::atomic<std::size_t> websockets{0};
    std::shared_ptr<inspector::inspector_service> inspector;  // null: --inspect off

    /// True while this node can register new tunnels: always on a single server.
    bool registers_tunnels() const { return !cluster || cluster->reachable(); }

    /// A fresh request_id or ws_id, unique for the life of the server.
    std::string next_id() { return std::to_string(last_id.fetch_add(1) + 1); }
};

}  // namespace vexor::server

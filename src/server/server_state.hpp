// What every connection of a running server shares: its options, the tunnels, the memory budget
// for bodies and the counters.
#pragma once

#include "server/address_budget.hpp"
#include "server/allow_list.hpp"
#include "server/body_budget.hpp"
#include "server/cluster_node.hpp"
#include "server/inspector/inspector_service.hpp"
#include "server/metrics.hpp"
#include "server/options.hpp"
#include "server/pages.hpp"
#include "server/tunnel_registry.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace vexor::server {

static_assert(largest_max_buffered <= body_budget::largest_limit);

/// The state of one running server.
struct server_state {
    /// The state for `opts`, with a budget of opts.max_buffered (and shares of it per address
    /// when opts.max_buffered_per_address is set) and nothing else yet.
    explicit server_state(server_options opts)
        : options(std::move(opts)),
          budget(std::make_shared<body_budget>(options.max_buffered)),
          address_shares(options.max_buffered_per_address == 0
                             ? nullptr
                             : std::make_shared<address_budget>(
                                   options.max_buffered_per_address)) {}

    server_options options;
    std::shared_ptr<body_budget> budget;            // request and reply bodies held in memory
    std::shared_ptr<address_budget> address_shares; // null: no limit per visitor address
    tunnel_registry tunnels;
    std::unique_ptr<allow_list> allowed;            // null: every valid token is welcome
    std::shared_ptr<boost::asio::ssl::context> tls; // null: plain HTTP
    std::atomic<std::uint64_t> last_id{0};
    std::atomic<std::size_t> websockets{0};
    std::atomic<std::size_t> requests_in_flight{0};
    server_metrics metrics;
    std::shared_ptr<cluster_node> cluster;  // null: a single server
    std::string cluster_secret;             // what other nodes must show
    std::shared_ptr<inspector::inspector_service> inspector;  // null: --inspect off

    /// True while this node can register new tunnels: always on a single server.
    bool registers_tunnels() const { return !cluster || cluster->reachable(); }

    /// A fresh request_id or ws_id, unique for the life of the server.
    std::string next_id() { return std::to_string(last_id.fetch_add(1) + 1); }

    /// The counts of the health report.
    health counts() const {
        health out;
        out.tunnels = tunnels.size();
        out.websockets = websockets.load();
        out.requests_in_flight = requests_in_flight.load();
        out.buffered_bytes = budget->used();
        out.max_buffered_bytes = budget->limit();
        if (cluster) {
            out.node = cluster->settings().node_id;
            out.redis = cluster->reachable();
        }
        return out;
    }

    /// The gauges of the metrics.
    metrics_gauges gauges() const {
        metrics_gauges out;
        out.tunnels = tunnels.size();
        out.websockets = websockets.load();
        if (cluster) {
            out.redis_up = cluster->reachable();
            out.redis_round_trip = cluster->last_round_trip();
        }
        return out;
    }
};

}  // namespace vexor::server

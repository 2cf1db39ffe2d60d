// Where a request goes, decided once from its head: the server's own pages, a tunnel here, a
// tunnel on another node, no tunnel at all, or a refusal. A request that another node relayed is
// a route of its own kind. The route goes along when a connection moves to its tunnel's thread.
#pragma once

#include "protocol/message.hpp"
#include "server/cluster/cluster_node.hpp"
#include "server/tunnel/tunnel.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace vexor::server {

/// A request for the server itself: its pages, its health, its metrics, the clients' /ws.
struct own_route {};

/// A request from another node that names no tunnel: a probe or the metrics.
struct node_endpoint_route {};

/// A visitor's request for a tunnel this node holds.
struct tunnel_route {
    std::shared_ptr<tunnel> target;
};

/// A visitor's request that another node relayed for a tunnel this node holds; `visitor` is the
/// visitor's address as that node saw it.
struct relayed_route {
    std::shared_ptr<tunnel> target;
    std::string visitor;
};

/// A visitor's request for tunnel `name`, which the node `owner` holds.
struct node_route {
    std::string name;
    node_ref owner;
};

/// A request for tunnel `name`, which no node holds.
struct unknown_route {
    std::string name;
};

/// A request answered from its head alone with `status`, `detail` for the error page and
/// `fields`; the connection goes on after it only with `keep_alive`.
struct refused_route {
    unsigned status = 400;
    std::string_view detail;
    protocol::header_list fields;
    bool keep_alive = false;
};

using route = std::variant<own_route, node_endpoint_route, tunnel_route, relayed_route,
                           node_route, unknown_route, refused_route>;

/// The tunnel a route reaches on this node; null for every other route.
inline const std::shared_ptr<tunnel>* local_tunnel(const route& where) {
    if (const auto* here = std::get_if<tunnel_route>(&where)) return &here->target;
    if (const auto* relayed = std::get_if<relayed_route>(&where)) return &relayed->target;
    return nullptr;
}

}  // namespace vexor::server

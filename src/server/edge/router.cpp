// Routing: the host and the target first, then a WebSocket handshake's soundness, then who holds
// the tunnel.
#include "server/edge/router.hpp"

#include "server/cluster/cluster_node.hpp"
#include "server/cluster/node_link.hpp"
#include "server/edge/host_routing.hpp"
#include "server/edge/websocket_handshake.hpp"
#include "server/options/server_options.hpp"
#include "server/tunnel/tunnel_table.hpp"
#include "server/tunnel/websocket_relay.hpp"

#include <optional>
#include <utility>

namespace vexor::server {
namespace {

// A refusal of an upgrade that is no opening handshake to accept; nothing for any other request.
std::optional<refused_route> refused_upgrade(const visitor_request& request) {
    // Nothing means that routing goes on, both for an ordinary request and for a sound handshake.
    if (!is_websocket_upgrade(request)) return std::nullopt;
    const auto refusal = check_websocket_handshake(request);
    if (!refusal) return std::nullopt;
    // The connection ends after a refused upgrade, whatever the status.
    return refused_route{refusal->status, refusal->detail, refusal->fields(), false};
}

}  // namespace

route route_visitor_request(const visitor_request& request, const routing_context& context) {
    // Exactly one of three outcomes comes back. The first two return below, which is what lets
    // std::get take the tunnel_host afterwards without throwing.
    request_route by_host = route_request(request.version, request.target, request.fields,
                                          context.options.domain);
    if (const auto* bad = std::get_if<bad_host>(&by_host)) {
        return refused_route{400, bad->detail, {}, false};
    }
    if (std::holds_alternative<own_host>(by_host)) return own_route{};
    std::string name = std::move(std::get<tunnel_host>(by_host).name);
    // Comes after the own-host return, so an upgrade addressed to the server itself is not checked
    // here.
    if (auto refused = refused_upgrade(request)) return std::move(*refused);
    // The route shares ownership of the tunnel, so the tunnel outlives its table entry while the
    // request is served or changes threads.
    if (std::shared_ptr<tunnel> target = context.tunnels.find(name)) {
        return tunnel_route{std::move(target)};
    }
    return unknown_route{std::move(name)};
}

boost::asio::awaitable<route> find_holder(std::string name, cluster_node& cluster) {
    // `name` is taken by value, so the coroutine's frame keeps it alive across this wait and it
    // can still be moved into either route.
    if (auto owner = co_await cluster.owner_of(name)) {
        co_return node_route{std::move(name), std::move(*owner)};
    }
    co_return unknown_route{std::move(name)};
}

route route_node_request(const visitor_request& request, const routing_context& context) {
    const std::string_view name = request.field(tunnel_field);
    // The secret field admits any request, but a bearer token is enough only when no tunnel is
    // named. A request naming tunnel "app" with just the bearer token gets 403.
    if (!secret_matches(request.field(secret_field), context.cluster_secret) &&
        !(name.empty() &&
          bearer_matches(request.field("authorization"), context.cluster_secret))) {
        return refused_route{403, "This listener serves the nodes of a cluster.", {}, false};
    }
    if (name.empty()) return node_endpoint_route{};
    if (auto refused = refused_upgrade(request)) return std::move(*refused);
    std::shared_ptr<tunnel> target = context.tunnels.find(name);
    // Unlike the other refusals, this one keeps the connection: the request was sound, and the
    // same node can send its next one over it.
    if (!target) {
        // Misdirected: the asking node's registry entry is out of date.
        return refused_route{421, "This node does not hold the tunnel.", {}, true};
    }
    return relayed_route{std::move(target), std::string(request.field(visitor_field))};
}

}  // namespace vexor::server

// Routing a request from its head: once per request, with the name looked up once.
#pragma once

#include "server/edge/route.hpp"
#include "server/http/request_reader.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace vexor::server {

class tunnel_table;
class cluster_node;
struct server_options;

/// What routing reads: the options, the local tunnels and the secret other nodes must show.
struct routing_context {
    const server_options& options;
    const tunnel_table& tunnels;
    std::string_view cluster_secret;
};

/// The route of a visitor's request on the public port: by Host and target, then whether a
/// tunnel here has the name (unknown_route when none has: find_holder asks the cluster). An
/// upgrade that is no WebSocket handshake to accept is refused before the name is looked up.
route route_visitor_request(const visitor_request& request, const routing_context& context);

/// The route of a request for tunnel `name`, which no tunnel here has: to the node that holds it,
/// or unknown.
boost::asio::awaitable<route> find_holder(std::string name, cluster_node& cluster);

/// The route of a request on the internal listener: refused without the cluster's secret; with
/// no tunnel named, the node endpoint; otherwise a request relayed for a tunnel held here, or 421
/// when this node does not hold it.
route route_node_request(const visitor_request& request, const routing_context& context);

}  // namespace vexor::server

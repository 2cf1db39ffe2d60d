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

/// What routing reads: the options, the local tunnels, the cluster (null on a single server) and
/// the secret other nodes must show.
struct routing_context {
    const server_options& options;
    const tunnel_table& tunnels;
    cluster_node* cluster;
    std::string_view cluster_secret;
};

/// The route of a visitor's request on the public port: by Host and target, then the tunnel's
/// holder (here, another node, none). An upgrade that is no WebSocket handshake to accept is
/// refused before the name is looked up.
boost::asio::awaitable<route> route_visitor_request(const visitor_request& request,
                                                    const routing_context& context);

/// The route of a request on the internal listener: refused without the cluster's secret; with
/// no tunnel named, the node endpoint; otherwise a request relayed for a tunnel held here, or 421
/// when this node does not hold it.
route route_node_request(const visitor_request& request, const routing_context& context);

}  // namespace vexor::server

// One connection to the server's public port: requests for the server itself, requests relayed
// through a tunnel, and WebSocket upgrades of both kinds.
#pragma once

#include "server/edge/server_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <string>

namespace vexor::server {

/// Serves a plain connection from `peer` (its IP address) until it ends or breaks a limit.
boost::asio::awaitable<void> serve_visitor(boost::beast::tcp_stream stream,
                                           std::shared_ptr<server_state> state, std::string peer);

/// Serves a connection to the internal listener from `peer`: requests that other nodes relay for
/// tunnels this node holds, probes and the metrics, each with the cluster's secret.
boost::asio::awaitable<void> serve_node_visitor(boost::beast::tcp_stream stream,
                                                std::shared_ptr<server_state> state,
                                                std::string peer);

/// Serves a TLS connection whose handshake is done, likewise.
boost::asio::awaitable<void> serve_visitor(boost::beast::ssl_stream<boost::beast::tcp_stream> stream,
                                           std::shared_ptr<server_state> state, std::string peer);

}  // namespace vexor::server

// A tunnel client's WebSocket connection: the WebSocket stream both programs speak, accepted with
// the server's settings.
#pragma once

#include "common/websocket_stream.hpp"
#include "server/http/request_reader.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <memory>

namespace vexor::server {

/// An accepted tunnel connection, plain or TLS.
using tunnel_stream = websocket_stream;

/// Longest wait for the other side of a closing handshake.
inline constexpr std::chrono::seconds closing_timeout{10};

/// Completes the WebSocket opening handshake of `request`, read from `stream`, and returns the
/// tunnel connection. No compression, no subprotocol, no message size limit; a closing handshake
/// that the client does not complete within closing_timeout is cut short.
boost::asio::awaitable<boost::system::result<std::shared_ptr<tunnel_stream>>> accept_tunnel_stream(
    boost::beast::tcp_stream stream, const visitor_request& request);

/// The same over TLS.
boost::asio::awaitable<boost::system::result<std::shared_ptr<tunnel_stream>>> accept_tunnel_stream(
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream, const visitor_request& request);

}  // namespace vexor::server

// A visitor's WebSocket relayed through a tunnel: websocket_upgrade, messages both ways, closes.
#pragma once

#include "server/http/request_reader.hpp"
#include "server/tunnel/tunnel.hpp"
#include "server/tunnel/tunnel_shared.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace vexor::server {

/// The subprotocol selected for a visitor that offers `offered` (the Sec-WebSocket-Protocol
/// value): the first one it lists, "" for none.
std::string_view selected_subprotocol(std::string_view offered);

/// True when `request` asks for a WebSocket connection.
bool is_websocket_upgrade(const visitor_request& request);

/// Accepts the visitor's upgrade `request` on `stream` and relays the connection through
/// `tunnel` until either side ends it; `peer` is the visitor's IP address.
boost::asio::awaitable<void> relay_visitor_websocket(boost::beast::tcp_stream stream,
                                                     visitor_request request,
                                                     std::shared_ptr<tunnel> tunnel,
                                                     std::shared_ptr<tunnel_shared> state,
                                                     std::string peer);

/// The same over TLS.
boost::asio::awaitable<void> relay_visitor_websocket(
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream, visitor_request request,
    std::shared_ptr<tunnel> tunnel, std::shared_ptr<tunnel_shared> state, std::string peer);

}  // namespace vexor::server

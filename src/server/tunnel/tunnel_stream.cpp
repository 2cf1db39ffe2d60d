// Accepting a tunnel client's WebSocket, over TCP or TLS.
#include "server/tunnel/tunnel_stream.hpp"

#include "common/asio_aliases.hpp"

#include <utility>

namespace vexor::server {
namespace {

// Both overloads end up here once the transport type is erased. `request` is held by reference
// across the co_await, so the caller must keep it alive until the handshake finishes.
asio::awaitable<boost::system::result<std::shared_ptr<tunnel_stream>>> accept(
    std::unique_ptr<byte_stream> transport, const visitor_request& request) {
    auto stream = std::make_shared<tunnel_stream>(std::move(transport));
    // The tunnel's reader limits what it keeps.
    websocket_settings settings = relay_settings(0);
    settings.handshake_timeout = closing_timeout;
    stream->configure(settings);
    // The upgrade request was already read from the transport, so it is handed over here; a set
    // error code becomes the failed result.
    if (auto ec = co_await stream->accept(handshake_request(request))) co_return ec;
    co_return stream;
}

}  // namespace

asio::awaitable<boost::system::result<std::shared_ptr<tunnel_stream>>> accept_tunnel_stream(
    beast::tcp_stream stream, const visitor_request& request) {
    // Not a coroutine itself: `stream` is moved into the awaitable's own transport before this
    // returns.
    return accept(make_byte_stream(std::move(stream)), request);
}

asio::awaitable<boost::system::result<std::shared_ptr<tunnel_stream>>> accept_tunnel_stream(
    beast::ssl_stream<beast::tcp_stream> stream, const visitor_request& request) {
    return accept(make_byte_stream(std::move(stream)), request);
}

}  // namespace vexor::server

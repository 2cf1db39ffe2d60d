// The tunnel WebSocket over TCP or TLS; the only translation unit that instantiates Beast's
// WebSocket stream for tunnel connections.
#include "server/tunnel_stream.hpp"

#include "common/asio_aliases.hpp"
#include "common/message_writer.hpp"
#include "common/write_batching_stream.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <utility>

namespace vexor::server {
namespace {

// Outgoing messages are written through a buffer of this size.
constexpr std::size_t write_buffer_size = std::size_t{128} << 10;

// The WebSocket over a layer that lets a batch of messages leave in one write.
template <class NextLayer>
using batched_websocket = websocket::stream<write_batching_stream<NextLayer>>;

template <class NextLayer>
class stream_impl final : public tunnel_stream {
public:
    explicit stream_impl(NextLayer next) : ws_(std::move(next)) {}

    batched_websocket<NextLayer>& ws() { return ws_; }

    asio::any_io_executor get_executor() override { return ws_.get_executor(); }

    asio::awaitable<read_piece> read_some(asio::mutable_buffer into) override {
        auto [ec, n] = co_await ws_.async_read_some(into, use_tuple);
        read_piece piece;
        piece.error = ec;
        piece.bytes = n;
        if (!ec) {
            piece.message_done = ws_.is_message_done();
            piece.text = ws_.got_text();
        }
        co_return piece;
    }

    asio::awaitable<error_code> write_text(std::string_view text) override {
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), use_tuple);
        (void)n;
        co_return ec;
    }

    asio::awaitable<error_code> write_messages(std::span<const outgoing_message> messages,
                                               const std::function<bool()>& more) override {
        co_return co_await write_batch(ws_, messages, more);
    }

    asio::awaitable<error_code> close(websocket::close_code code) override {
        auto [ec] = co_await ws_.async_close(code, use_tuple);
        co_return ec;
    }

    void abort() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    batched_websocket<NextLayer> ws_;
};

template <class NextLayer>
asio::awaitable<boost::system::result<std::shared_ptr<tunnel_stream>>> accept(
    NextLayer next, const visitor_request& request) {
    auto stream = std::make_shared<stream_impl<NextLayer>>(std::move(next));
    auto& ws = stream->ws();
    ws.set_option(websocket::permessage_deflate{});  // no compression
    ws.read_message_max(0);                          // the reader limits what it keeps
    ws.auto_fragment(false);
    ws.write_buffer_bytes(write_buffer_size);
    // Reads wait as long as the client stays connected (the pings find dead ones); only a
    // closing handshake has a time limit.
    ws.set_option(websocket::stream_base::timeout{closing_timeout, websocket::stream_base::none(),
                                                  false});
    auto [ec] = co_await ws.async_accept(handshake_request(request), use_tuple);
    if (ec) co_return ec;
    ws.text(true);
    co_return std::shared_ptr<tunnel_stream>(std::move(stream));
}

}  // namespace

asio::awaitable<boost::system::result<std::shared_ptr<tunnel_stream>>> accept_tunnel_stream(
    beast::tcp_stream stream, const visitor_request& request) {
    return accept(std::move(stream), request);
}

asio::awaitable<boost::system::result<std::shared_ptr<tunnel_stream>>> accept_tunnel_stream(
    beast::ssl_stream<beast::tcp_stream> stream, const visitor_request& request) {
    return accept(std::move(stream), request);
}

}  // namespace vexor::server

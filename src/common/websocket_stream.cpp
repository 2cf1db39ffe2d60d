// The one translation unit that instantiates Beast's WebSocket stream: over the gathering layer,
// over any byte stream, for the tunnel at both ends, relayed visitors and the local application.
#include "common/websocket_stream.hpp"

#include "common/message_writer.hpp"
#include "protocol/limits.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <utility>

namespace vexor {

namespace {

using stream_type = websocket::stream<write_batching_stream<any_stream>>;

// A masking client writes a large message through its write buffer: larger than what the
// gathering layer gathers, so that the pieces of such a message pass through it.
static_assert(protocol::tunnel_write_buffer >
              write_batching_stream<any_stream>::max_gathered_write);

// The switch has no default; close shares the return after it, so every path returns a value.
control_frame frame_of(websocket::frame_type kind) {
    switch (kind) {
        case websocket::frame_type::ping: return control_frame::ping;
        case websocket::frame_type::pong: return control_frame::pong;
        case websocket::frame_type::close: break;
    }
    return control_frame::close;
}

}  // namespace

// Leaves handshake_timeout unset, so configure() does not touch the stream's timeouts.
websocket_settings relay_settings(std::size_t read_limit) {
    websocket_settings settings;
    settings.read_limit = read_limit;
    // With this on, Beast would split a long message into frames of its own choosing.
    settings.auto_fragment = false;
    settings.write_buffer = protocol::tunnel_write_buffer;
    return settings;
}

// Lives on the heap because the gathering layer can be neither copied nor moved: moving a
// websocket_stream hands over the pointer, and the Beast stream keeps the address its operations
// refer to.
struct websocket_stream::impl {
    explicit impl(std::unique_ptr<byte_stream> transport) : ws(std::move(transport)) {}
    stream_type ws;
};

websocket_stream::websocket_stream(std::unique_ptr<byte_stream> transport)
    : impl_(std::make_unique<impl>(std::move(transport))) {}

// Defaulted here, where impl is a complete type, as unique_ptr needs to delete it. A moved-from
// stream holds no impl: it may only be destroyed or assigned to.
websocket_stream::~websocket_stream() = default;
websocket_stream::websocket_stream(websocket_stream&&) noexcept = default;
websocket_stream& websocket_stream::operator=(websocket_stream&&) noexcept = default;

asio::any_io_executor websocket_stream::get_executor() const { return impl_->ws.get_executor(); }

void websocket_stream::configure(const websocket_settings& settings) {
    stream_type& ws = impl_->ws;
    ws.set_option(websocket::permessage_deflate{});  // no compression, either way
    ws.read_message_max(settings.read_limit);
    ws.auto_fragment(settings.auto_fragment);
    ws.write_buffer_bytes(settings.write_buffer);
    if (settings.handshake_timeout) {
        // Reads wait as long as the peer stays connected; only the handshakes have a limit.
        ws.set_option(websocket::stream_base::timeout{*settings.handshake_timeout,
                                                      websocket::stream_base::none(), false});
    }
}

asio::awaitable<error_code> websocket_stream::accept(const http::request<http::empty_body>& upgrade,
                                                     std::string subprotocol) {
    stream_type& ws = impl_->ws;
    if (!subprotocol.empty()) {
        // Set before async_accept, which builds the response and runs the decorator on it. The
        // lambda keeps its own copy of the name.
        ws.set_option(websocket::stream_base::decorator(
            [subprotocol](websocket::response_type& response) {
                response.set(http::field::sec_websocket_protocol, subprotocol);
            }));
    }
    // The tuple token makes a failure arrive as a value, so the coroutine returns it instead of
    // throwing.
    auto [ec] = co_await ws.async_accept(upgrade, use_tuple);
    co_return ec;
}

asio::awaitable<error_code> websocket_stream::accept() {
    auto [ec] = co_await impl_->ws.async_accept(use_tuple);
    co_return ec;
}

// Takes its strings by value: they live in the coroutine's frame until the handshake ends,
// whatever the caller does with its own.
asio::awaitable<error_code> websocket_stream::handshake(std::string host, std::string target,
                                                        user_agent agent) {
    stream_type& ws = impl_->ws;
    if (agent == user_agent::omitted) {
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
    }
    auto [ec] = co_await ws.async_handshake(host, target, use_tuple);
    co_return ec;
}

// A message longer than `into` takes several calls: 10 bytes read through a 4-byte buffer need at
// least three, and only the last reports message_done. After an error the flags stay false and the
// count 0.
asio::awaitable<websocket_read> websocket_stream::read_some(asio::mutable_buffer into) {
    stream_type& ws = impl_->ws;
    auto [ec, n] = co_await ws.async_read_some(into, use_tuple);
    websocket_read piece;
    piece.error = ec;
    if (!ec) {
        piece.bytes = n;
        piece.message_done = ws.is_message_done();
        piece.text = ws.got_text();
    }
    co_return piece;
}

asio::awaitable<websocket_read> websocket_stream::read(std::string& into) {
    stream_type& ws = impl_->ws;
    // Appends behind what `into` already holds: with 5 characters there, a 10-byte message leaves
    // 15 and reports 10. A failed read may leave part of a message in it.
    auto buffer = asio::dynamic_buffer(into);
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    websocket_read message;
    message.error = ec;
    if (!ec) {
        message.bytes = n;
        message.message_done = true;
        message.text = ws.got_text();
    }
    co_return message;
}

asio::awaitable<error_code> websocket_stream::write(std::string_view payload, message_kind kind) {
    stream_type& ws = impl_->ws;
    // The kind is a setting that stays on the stream, so each write sets it anew. The payload is
    // not copied here and must outlive the await.
    ws.binary(kind == message_kind::binary);
    // One const_buffer, as the message writer offers: Beast's write is instantiated once.
    auto [ec, n] = co_await ws.async_write(asio::const_buffer(payload.data(), payload.size()),
                                           use_tuple);
    co_return ec;
}

asio::awaitable<error_code> websocket_stream::write_messages(
    std::span<const outgoing_message> messages, std::function<bool()> more) {
    impl_->ws.text(true);
    // Awaited here rather than handed back, so that `more`, held in this coroutine's frame,
    // outlives the batch. The messages themselves stay the caller's to keep.
    co_return co_await write_batch(impl_->ws, messages, more);
}

// Beast's closing handshake ends in the gathering layer's teardown, which first sends whatever is
// still gathered.
asio::awaitable<error_code> websocket_stream::close(websocket::close_reason reason) {
    auto [ec] = co_await impl_->ws.async_close(reason, use_tuple);
    co_return ec;
}

asio::awaitable<error_code> websocket_stream::ping() {
    const websocket::ping_data empty;
    auto [ec] = co_await impl_->ws.async_ping(empty, use_tuple);
    co_return ec;
}

// Beast calls back from within a read, so without a read in progress nothing is heard. The payload
// view is good only during the call; a later callback replaces this one.
void websocket_stream::on_control(std::function<void(control_frame, std::string_view)> callback) {
    impl_->ws.control_callback(
        [callback = std::move(callback)](websocket::frame_type kind, beast::string_view payload) {
            callback(frame_of(kind), std::string_view(payload.data(), payload.size()));
        });
}

write_batching_stream<any_stream>& websocket_stream::gathering() { return impl_->ws.next_layer(); }

// Reaches past the WebSocket and the gathering layer to the byte stream itself: no close frame is
// sent, and gathered bytes are not flushed.
void websocket_stream::abort() { impl_->ws.next_layer().next_layer().bytes().close(); }

}  // namespace vexor

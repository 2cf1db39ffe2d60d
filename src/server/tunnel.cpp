// A connected tunnel: reader, writer, pings, and the end that releases every waiting visitor.
#include "server/tunnel.hpp"

#include "common/console.hpp"
#include "protocol/base64.hpp"
#include "server/access_log.hpp"
#include "server/options.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <type_traits>
#include <variant>

namespace vexor::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// Errors come back as a value instead of an exception, so a cancelled ping timer is an ordinary
// way out of ping_loop.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Room for the fields of a proxy_response besides its body: the client accepts reply heads of up
// to 1 MiB, whose JSON text is at most twice as long.
constexpr std::size_t message_overhead = std::size_t{4} << 20;

// Bytes taken from the connection per read.
constexpr std::size_t read_chunk = std::size_t{64} << 10;

// A read buffer that grew past this for one large message is released afterwards.
constexpr std::size_t retained_buffer = std::size_t{1} << 20;

// Compared byte for byte: a space after a colon or another field order does not match.
constexpr std::string_view response_prefix = R"({"type":"proxy_response","request_id":")";

// Longest request_id looked for in a discarded message; the server's own ids are far shorter.
constexpr std::size_t max_peeked_id = 64;

// Why a tunnel's connection ended, for its disconnect line.
std::string end_reason(const error_code& ec) {
    // The order of the tests does not matter, but the third covers two codes: a local abort can
    // surface as a cancelled operation or as a descriptor that is already closed.
    if (ec == websocket::error::closed) return "closed by the client";
    if (ec == asio::error::eof) return "connection ended";
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        return "closed by the server";
    }
    return "connection lost: " + ec.message();
}

}  // namespace

// Base64 turns 3 bytes into 4 characters, so a max_body of 3 MiB gives 4 MiB of text, and with the
// overhead a limit of 8 MiB.
std::size_t max_client_message(std::uint64_t max_body) {
    return protocol::base64_encoded_size(static_cast<std::size_t>(max_body)) + message_overhead;
}

std::optional<std::string> peek_response_id(std::string_view text) {
    if (!text.starts_with(response_prefix)) return std::nullopt;
    text.remove_prefix(response_prefix.size());
    // One character more than the longest id is searched, to leave room for the closing quote: an
    // id of 64 characters has its quote at index 64 and is found, one of 65 is not.
    const auto end = text.substr(0, max_peeked_id + 1).find('"');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view id = text.substr(0, end);
    // An escape would need decoding; the server's ids never hold one.
    if (id.find('\\') != std::string_view::npos) return std::nullopt;
    return std::string(id);
}

tunnel::tunnel(std::string name, std::uint16_t local_port, std::shared_ptr<tunnel_stream> stream,
               std::uint64_t max_body, std::chrono::seconds ping_interval)
    : name_(std::move(name)),
      local_port_(local_port),
      stream_(std::move(stream)),
      max_body_(max_body),
      ping_interval_(ping_interval),
      ping_timer_(stream_->get_executor()),
      keepalive_(max_unanswered_pings) {
    auto [tx, rx] = make_queue<std::string>();
    outgoing_ = std::move(tx);
    // The closer has to be made before rx is moved away. It lets close() and finish() end the
    // queue after the receiver has gone to the writer.
    outgoing_closer_ = rx.closer();
    outgoing_rx_ = std::move(rx);
}

// May run only once, since the writer takes outgoing_rx_ with it. The writer and the pings are
// spawned on the strand, while the reader is awaited here: its return is the one event that ends
// the tunnel, so other failures abort the stream to make the read fail.
asio::awaitable<void> tunnel::run() {
    auto self = shared_from_this();
    const auto strand = stream_->get_executor();
    asio::co_spawn(strand, write_loop(self, std::move(outgoing_rx_)),
                   print_failure("Tunnel " + name_ + ": the writer failed: "));
    asio::co_spawn(strand, ping_loop(self),
                   print_failure("Tunnel " + name_ + ": the keep-alive failed: "));
    const std::string reason = co_await read_loop();
    // Comes before the log line, so the waiting visitors are released first.
    finish();
    log_tunnel_event(name_, "disconnected (" + reason + ")");
}

bool tunnel::send(std::string text) const { return outgoing_.push(std::move(text)); }

// Collects one message per turn of the outer loop, piece by piece, and returns only when a read
// fails. A message that is too long, binary or undecodable is dropped and the tunnel goes on.
asio::awaitable<std::string> tunnel::read_loop() {
    const std::size_t limit = max_client_message(max_body_);
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        bool discarding = false;
        std::optional<std::string> discarded_id;
        read_piece piece;
        do {
            piece = co_await stream_->read_some(buffer, read_chunk);
            if (piece.error) co_return end_reason(piece.error);
            // Tested after each piece, so the buffer passes the limit by no more than the last
            // piece. At that moment it still holds the message from its first byte, which
            // peek_response_id needs; the clearing below comes after.
            if (!discarding && buffer.size() > limit) {
                // Never held whole: the rest of this message is read and thrown away.
                discarding = true;
                const auto* data = static_cast<const char*>(buffer.data().data());
                discarded_id = peek_response_id(std::string_view(data, buffer.size()));
            }
            if (discarding) buffer.clear();
        } while (!piece.message_done);

        if (discarding) {
            // clear() keeps the capacity, so a new buffer is what gives the memory back.
            buffer = beast::flat_buffer();
            if (discarded_id) {
                // The visitor gets an answer now instead of waiting for a reply that was thrown
                // away. Without a readable id there is nobody to tell.
                if (auto waiter = pending_.take(*discarded_id)) {
                    waiter->push(reply_event{reply_event::kind::too_large, {}});
                }
            }
            continue;
        }
        if (!piece.text) continue;  // binary messages carry nothing

        // The decoder reads in blocks past the end of the text: give it spare bytes to read
        // instead of copying the message.
        const std::size_t size = buffer.size();
        // prepare may move the bytes to a larger block, so data() is read after it. The size is
        // taken before and does not include the padding.
        buffer.prepare(protocol::message_padding);
        auto decoded = protocol::decode_padded_message(
            std::string_view(static_cast<const char*>(buffer.data().data()), size));
        if (buffer.capacity() > retained_buffer) buffer = beast::flat_buffer();
        // Text that does not decode is skipped without ending the connection.
        if (decoded) dispatch(std::move(*decoded));
    }
}

void tunnel::dispatch(protocol::Message message) {
    std::visit(
        [this](auto&& m) {
            using T = std::decay_t<decltype(m)>;
            // A reply whose request_id has no waiter, such as one for a visitor no longer
            // registered, is dropped.
            if constexpr (std::is_same_v<T, protocol::ProxyResponse>) {
                if (auto waiter = pending_.take(m.request_id)) {
                    waiter->push(reply_event{reply_event::kind::response, std::move(m)});
                }
            } else if constexpr (std::is_same_v<T, protocol::Pong>) {
                pong_arrived();
            } else if constexpr (std::is_same_v<T, protocol::WebSocketMessage>) {
                // Copied first, because the message that owns the id is moved away in the same
                // call.
                const std::string id = m.ws_id;
                websockets_.push(id, websocket_event{websocket_event::kind::message, std::move(m)});
            } else if constexpr (std::is_same_v<T, protocol::WebSocketClose>) {
                if (auto visitor = websockets_.take(m.ws_id)) {
                    visitor->push(websocket_event{websocket_event::kind::close, {},
                                                  websocket::close_code::normal});
                }
            }
            // Everything else is the server's own kind of message, or a second hello: ignored.
        },
        std::move(message));
}

// One pong answers everyone waiting in answers_ping, whichever ping it belongs to, and also counts
// for the keep-alive.
void tunnel::pong_arrived() {
    keepalive_.pong();
    std::vector<queue_sender<bool>> waiters;
    {
        std::lock_guard lock(mutex_);
        // The list is emptied under the lock and the pushes are made outside it, so no receiver is
        // woken while mutex_ is held.
        waiters.swap(pong_waiters_);
    }
    for (auto& waiter : waiters) waiter.push(true);
}

// `self` keeps the tunnel alive while the loop runs.
asio::awaitable<void> tunnel::write_loop([[maybe_unused]] std::shared_ptr<tunnel> self,
                                         queue_receiver<std::string> outgoing) {
    while (auto text = co_await outgoing.async_receive(asio::use_awaitable)) {
        if (auto ec = co_await stream_->write_text(*text)) {
            // Makes the pending read fail, so that run() goes on to finish(); returning alone
            // would leave a tunnel that reads but cannot write.
            stream_->abort();
            co_return;
        }
    }
    // The queue has ended, through close() or finish(). Only close() stores a code, so a tunnel
    // whose connection simply ended gets no closing handshake.
    std::optional<websocket::close_code> code;
    {
        std::lock_guard lock(mutex_);
        code = close_code_;
    }
    if (code) co_await stream_->close(*code);
}

// `self` keeps the tunnel alive while the loop runs.
asio::awaitable<void> tunnel::ping_loop([[maybe_unused]] std::shared_ptr<tunnel> self) {
    const std::string ping = protocol::encode_message(protocol::Ping{});
    for (;;) {
        ping_timer_.expires_after(ping_interval_);
        auto [ec] = co_await ping_timer_.async_wait(use_tuple);
        // finish() cancels the timer, which arrives here as an error.
        if (ec) co_return;
        {
            std::lock_guard lock(mutex_);
            // Cancelling does nothing to a wait that has already expired, so the flag catches an
            // end that came just before this resumed.
            if (ended_) co_return;
        }
        // Asked before each ping, so the count of unanswered ones is judged before another is
        // added.
        if (!keepalive_.tick()) {
            log_tunnel_event(name_, "dropped: no answer to the last pings");
            stream_->abort();
            co_return;
        }
        send(ping);
    }
}

asio::awaitable<bool> tunnel::answers_ping(std::chrono::steady_clock::duration timeout) {
    auto [answer_tx, answer_rx] = make_queue<bool>();
    // Two senders feed one queue, one for the pong or the tunnel's end and one for the timer;
    // whichever pushes first gives the answer.
    queue_sender<bool> timer_tx = answer_tx.clone();
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock that adds the waiter: either finish() finds it in the list
        // or this call sees that the tunnel has ended, so nobody is left waiting.
        if (ended_) co_return false;
        pong_waiters_.push_back(std::move(answer_tx));
    }
    // Sent only after the waiter is listed; a quick pong could otherwise arrive before anyone was
    // there to receive it.
    if (!send(protocol::encode_message(protocol::Ping{}))) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    timer.async_wait([timer_tx = std::move(timer_tx)](const error_code& ec) {
        // A cancelled timer reports an error and pushes nothing.
        if (!ec) timer_tx.push(false);
    });
    const std::optional<bool> answer = co_await answer_rx.async_receive(asio::use_awaitable);
    timer.cancel();
    // A queue that closes without an answer counts as false.
    co_return answer.value_or(false);
}

void tunnel::drop() {
    // The abort runs on the stream's strand, whatever thread calls this, and the captured pointer
    // keeps the tunnel alive until then.
    asio::dispatch(stream_->get_executor(), [self = shared_from_this()] { self->stream_->abort(); });
}

void tunnel::close(websocket::close_code code) {
    {
        std::lock_guard lock(mutex_);
        // The first code stands: a second close, or one after the end, changes nothing.
        if (ended_ || close_code_) return;
        // Stored before the queue is closed, since the writer reads it as soon as the queue ends.
        // Messages still queued are discarded.
        close_code_ = code;
    }
    // The writer finishes the message in hand, then runs the closing handshake.
    outgoing_closer_.close_and_discard();
}

void tunnel::notify_end(queue_sender<bool> waiter) {
    {
        std::lock_guard lock(mutex_);
        // Testing and adding under one lock means a waiter is either taken by finish() or answered
        // below, not lost between them.
        if (!ended_) {
            end_waiters_.push_back(std::move(waiter));
            return;
        }
    }
    waiter.push(true);
}

void tunnel::finish() {
    std::vector<queue_sender<bool>> pong_waiters;
    std::vector<queue_sender<bool>> end_waiters;
    {
        std::lock_guard lock(mutex_);
        // Set together with the swaps, so any later caller sees the end instead of joining a list
        // that nobody will empty.
        ended_ = true;
        pong_waiters.swap(pong_waiters_);
        end_waiters.swap(end_waiters_);
    }
    // These three stop the writer, the pings and the stream, after which the visitors are told.
    outgoing_closer_.close_and_discard();
    ping_timer_.cancel();
    stream_->abort();
    for (auto& waiter : pending_.close()) waiter.push(reply_event{reply_event::kind::tunnel_gone, {}});
    for (auto& visitor : websockets_.close()) {
        visitor.push(websocket_event{websocket_event::kind::close, {},
                                     websocket::close_code::going_away});
    }
    for (auto& waiter : pong_waiters) waiter.push(false);
    // Told last, so the pending requests and relayed WebSockets have already been sent their final
    // events.
    for (auto& waiter : end_waiters) waiter.push(true);
}

}  // namespace vexor::server

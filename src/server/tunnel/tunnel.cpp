// A connected tunnel: reader, writer, pings, and the end that releases every waiting visitor.
#include "server/tunnel/tunnel.hpp"

#include "common/asio_aliases.hpp"
#include "common/console.hpp"
#include "common/run_on.hpp"
#include "common/runtime.hpp"
#include "protocol/base64.hpp"
#include "server/ops/access_log.hpp"
#include "server/options/server_options.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vexor::server {
namespace {

// Compared byte for byte, so a message with other spacing or key order gives no id.
constexpr std::string_view response_prefix = R"({"type":"proxy_response","request_id":")";

// Longest request_id looked for in a discarded message; the server's own ids are far shorter.
constexpr std::size_t max_peeked_id = 64;

// Why a tunnel's connection ended, for its disconnect line.
std::string end_reason(const error_code& ec) {
    // These are told apart by which side ended the connection. The aborted and bad-descriptor
    // codes are what a socket operation reports once this side has cancelled it or closed the
    // socket.
    if (ec == websocket::error::closed) return "closed by the client";
    if (ec == asio::error::eof) return "connection ended";
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        return "closed by the server";
    }
    return "connection lost: " + ec.message();
}

}  // namespace

std::optional<std::string> peek_response_id(std::string_view text) {
    if (!text.starts_with(response_prefix)) return std::nullopt;
    text.remove_prefix(response_prefix.size());
    // The extra character leaves room for the closing quote: after an id of 64 characters the
    // quote is at index 64 and is found, while an id of 65 gives nothing.
    const auto end = text.substr(0, max_peeked_id + 1).find('"');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view id = text.substr(0, end);
    // An escape would need decoding; the server's ids never hold one.
    if (id.find('\\') != std::string_view::npos) return std::nullopt;
    return std::string(id);
}

// `stream` is moved from here, so the executor is taken from the member `stream_`. That relies on
// the declaration order in the class: `stream_` before `executor_`, and `executor_` before the
// queue and the timer built on it.
tunnel::tunnel(std::string name, const token_digest& token, std::uint16_t local_port,
               std::shared_ptr<tunnel_stream> stream, std::uint64_t max_body,
               std::shared_ptr<body_budget> budget, std::chrono::seconds ping_interval)
    : name_(std::move(name)),
      token_(token),
      local_port_(local_port),
      stream_(std::move(stream)),
      executor_(stream_->get_executor()),
      max_body_(max_body),
      budget_(std::move(budget)),
      ping_interval_(ping_interval),
      outgoing_(executor_),
      ping_timer_(executor_),
      keepalive_(max_unanswered_pings) {}

// The writer and the pings run beside the reader, which decides when the tunnel is over: whatever
// ends the connection makes read_loop() return, and finish() then stops the other two. The tunnel
// must already be owned by a shared_ptr.
asio::awaitable<void> tunnel::run() {
    assert(running_on(executor_));
    auto self = shared_from_this();
    asio::co_spawn(executor_, write_loop(self),
                   print_failure("Tunnel " + name_ + ": the writer failed: "));
    asio::co_spawn(executor_, ping_loop(self),
                   print_failure("Tunnel " + name_ + ": the keep-alive failed: "));
    const std::string reason = co_await read_loop();
    finish();
    log_tunnel_event(name_, "disconnected (" + reason + ")");
}

// From another thread, true means that the message was handed over, not that it was queued or
// written: the tunnel may still end before the handed-over call runs.
bool tunnel::send(outgoing_message message) {
    if (ended_.load(std::memory_order_acquire)) return false;
    if (running_on(executor_)) return outgoing_.push(std::move(message));
    run_on(executor_, [self = shared_from_this(), message = std::move(message)]() mutable {
        self->outgoing_.push(std::move(message));
    });
    return true;
}

asio::awaitable<reply_event> tunnel::exchange(std::string id, outgoing_message request,
                                              std::chrono::steady_clock::duration timeout) {
    // The waiting is done on the tunnel's thread; the caller resumes on its own.
    return run_on(executor_, exchange_here(std::move(id), std::move(request), timeout));
}

asio::awaitable<reply_event> tunnel::exchange_here(std::string id, outgoing_message request,
                                                   std::chrono::steady_clock::duration timeout) {
    // Relaxed order is enough, since `ended_` is written on this same thread. Without the test, a
    // request registered after finish() had emptied `pending_` would wait out its whole time-out.
    if (ended_.load(std::memory_order_relaxed)) {
        co_return reply_event::of(reply_event::kind::tunnel_gone);
    }
    // `pending_` points into this coroutine's frame, so the entry must be gone before the frame
    // is. reply_arrived() and finish() remove it when they answer; the erase after the wait covers
    // the time-out. Registering comes before queuing, so that a reply finds its waiter.
    one_shot<reply_event> reply(executor_);
    [[maybe_unused]] const bool fresh = pending_.try_emplace(id, &reply).second;
    assert(fresh);  // request ids are never reused
    outgoing_.push(std::move(request));
    std::optional<reply_event> event = co_await reply.wait(timeout);
    // After a time-out the late reply finds nobody.
    pending_.erase(id);
    co_return event ? std::move(*event) : reply_event::of(reply_event::kind::timed_out);
}

void tunnel::open_websocket(std::string ws_id, queue_sender<websocket_event> events,
                            std::string upgrade) {
    run_on(executor_, [self = shared_from_this(), ws_id = std::move(ws_id),
                       events = std::move(events), upgrade = std::move(upgrade)]() mutable {
        // finish() has already told the sockets it knew of, so one added now would get no close;
        // it is told here instead.
        if (self->ended_.load(std::memory_order_relaxed)) {
            events.push(websocket_event{websocket_event::kind::close, {},
                                        websocket::close_code::going_away});
            return;
        }
        // The sender is registered before the upgrade is queued, so the client's first message for
        // `ws_id` has somewhere to go.
        self->websockets_.insert_or_assign(std::move(ws_id), std::move(events));
        self->outgoing_.push(std::move(upgrade));
    });
}

void tunnel::close_websocket(std::string ws_id) {
    run_on(executor_, [self = shared_from_this(), ws_id = std::move(ws_id)]() mutable {
        // Dropping the sender ends the visitor's event queue.
        if (self->websockets_.erase(ws_id) == 0) return;  // the client closed it first
        self->outgoing_.push(protocol::encode_message(protocol::WebSocketClose{std::move(ws_id)}));
    });
}

// The outer loop takes one message per round, the inner one a piece of it. A read error ends the
// loop and becomes the reason for the disconnect line; an oversized or undecodable message costs
// just that message, and the tunnel goes on.
asio::awaitable<std::string> tunnel::read_loop() {
    const std::size_t limit = protocol::max_client_message(max_body_);
    byte_buffer buffer;
    for (;;) {
        bool discarding = false;
        bool no_room = false;
        std::optional<std::string> discarded_id;
        // What a large message holds of the budget while it arrives; a small one is not counted.
        budget_hold hold;
        websocket_read piece;
        do {
            std::size_t want = 0;
            char* into = room_for_read(buffer, want);
            piece = co_await stream_->read_some(asio::buffer(into, want));
            if (piece.error) co_return end_reason(piece.error);
            // Counted per piece rather than per message, so a client busy sending one long reply
            // is not dropped by ping_loop().
            keepalive_.heard();
            buffer.resize(buffer.size() + piece.bytes);
            // A message of exactly `limit` bytes is still kept. The id has to be read now, because
            // the buffer is cleared below and on every later piece of this message.
            if (!discarding && buffer.size() > limit) {
                // Never held whole: the rest of this message is read and thrown away.
                discarding = true;
                discarded_id = peek_response_id(buffer.view());
            }
            // The hold is raised to the buffer's size as the message grows. When the budget
            // refuses, what was held is given back at once, while the rest of the message is read
            // to its end so that the next one starts cleanly.
            if (!discarding && buffer.size() > small_read &&
                !budget_->try_cover(hold, buffer.size())) {
                // Waiting here would stall every request of the tunnel: this reply goes.
                discarding = no_room = true;
                discarded_id = peek_response_id(buffer.view());
                hold.reset();
            }
            if (discarding) buffer.clear();
        } while (!piece.message_done);

        // When no id could be read, nobody is told here, and the visitor's exchange() runs into
        // its time-out.
        if (discarding && discarded_id) {
            reply_arrived(*discarded_id, reply_event::of(no_room ? reply_event::kind::no_room
                                                                 : reply_event::kind::too_large));
        }
        if (discarding || !piece.text) {
            // Binary messages carry nothing.
            let_go_if_large(buffer);
            continue;
        }
        auto received = decode_received(buffer);
        if (!received) continue;
        // The hold goes along with a body that took the buffer's memory; otherwise it ends here.
        if (hold.size() > 0 && received->body.storage.mapped()) {
            received->body.hold = std::make_shared<budget_hold>(std::move(hold));
        }
        // Given back before dispatch(), so a body that does not use the buffer's memory is not
        // counted while it waits for its visitor.
        hold.reset();
        dispatch(std::move(*received));
    }
}

// The entry goes with the first reply, so a second one with the same id finds nobody and a waiter
// is set once.
void tunnel::reply_arrived(const std::string& id, reply_event event) {
    auto found = pending_.find(id);
    if (found == pending_.end()) return;  // timed out, or never asked
    found->second->set(std::move(event));
    pending_.erase(found);
}

void tunnel::dispatch(received_message received) {
    // The cast moves from `received.message` alone; `received.body` is a separate member and is
    // still whole when the response branch takes it.
    std::visit(
        [this, &received](auto&& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, protocol::ProxyResponse>) {
                // Copied first, because `m`, and its request_id with it, is moved into the event
                // in the same call.
                const std::string id = m.request_id;
                reply_arrived(id, reply_event{reply_event::kind::response, std::move(m),
                                              std::move(received.body), received.body_valid});
            } else if constexpr (std::is_same_v<T, protocol::Pong>) {
                // A pong names no ping, so one pong answers every waiter, including one whose own
                // ping is still queued.
                for (one_shot<bool>* waiter : std::exchange(pong_waiters_, {})) waiter->set(true);
            } else if constexpr (std::is_same_v<T, protocol::WebSocketMessage>) {
                auto found = websockets_.find(m.ws_id);
                if (found != websockets_.end()) {
                    found->second.push(websocket_event{websocket_event::kind::message, std::move(m)});
                }
            } else if constexpr (std::is_same_v<T, protocol::WebSocketClose>) {
                auto found = websockets_.find(m.ws_id);
                if (found != websockets_.end()) {
                    // The visitor gets the close before its sender is erased. A later
                    // close_websocket() for this id finds nothing and sends the client no second
                    // close.
                    found->second.push(websocket_event{websocket_event::kind::close, {},
                                                       websocket::close_code::normal});
                    websockets_.erase(found);
                }
            }
            // Everything else is the server's own kind of message, or a second hello: ignored.
        },
        std::move(received.message));
}

// `self` keeps the tunnel alive while the loop runs.
asio::awaitable<void> tunnel::write_loop([[maybe_unused]] std::shared_ptr<tunnel> self) {
    std::vector<outgoing_message> batch;
    while (co_await outgoing_.wait()) {
        outgoing_.take_all(batch);
        // A close or the end discards what is still queued; the message in hand is finished.
        const auto ec =
            co_await stream_->write_messages(batch, [this] { return outgoing_.is_open(); });
        // A failed write ends the whole tunnel: the abort makes the reader's pending read fail,
        // and run() then goes on to finish().
        if (ec) {
            stream_->abort();
            co_return;
        }
        // Frees the written messages, and the bodies and budget they hold, before the next wait,
        // which may be long.
        batch.clear();
    }
    // Reached once the queue is closed. With a code set by close() the handshake follows; without
    // one, the tunnel ended some other way and there is nothing to say.
    if (close_code_) co_await stream_->close(*close_code_);
}

// `self` keeps the tunnel alive while the loop runs.
asio::awaitable<void> tunnel::ping_loop([[maybe_unused]] std::shared_ptr<tunnel> self) {
    const std::string ping = protocol::encode_message(protocol::Ping{});
    for (;;) {
        ping_timer_.expires_after(ping_interval_);
        auto [ec] = co_await ping_timer_.async_wait(use_tuple);
        // Both tests are needed: the timer may have expired just before finish() cancelled it, and
        // the wait then completes without an error.
        if (ec || ended_.load(std::memory_order_relaxed)) co_return;
        // With 2 pings allowed, for example, a silent client is pinged at the first and second
        // interval and dropped at the third.
        if (!keepalive_.tick()) {
            log_tunnel_event(name_, "dropped: no answer to the last pings");
            stream_->abort();
            co_return;
        }
        outgoing_.push(ping);
    }
}

asio::awaitable<bool> tunnel::answers_ping(std::chrono::steady_clock::duration timeout) {
    return run_on(executor_, answers_ping_here(timeout));
}

asio::awaitable<bool> tunnel::answers_ping_here(std::chrono::steady_clock::duration timeout) {
    if (ended_.load(std::memory_order_relaxed)) co_return false;
    auto self = shared_from_this();  // the tunnel may end while the pong is awaited
    one_shot<bool> answer(executor_);
    // Points into this coroutine's frame. A pong or finish() empties the list; after a time-out
    // the erase below takes the pointer out before the frame goes.
    pong_waiters_.push_back(&answer);
    outgoing_.push(protocol::encode_message(protocol::Ping{}));
    const std::optional<bool> answered = co_await answer.wait(timeout);
    std::erase(pong_waiters_, &answer);
    co_return answered.value_or(false);
}

// Just cuts the connection. The reader then fails and run() calls finish(), so the tunnel may not
// have ended yet when this returns.
void tunnel::drop() {
    run_on(executor_, [self = shared_from_this()] { self->stream_->abort(); });
}

void tunnel::close(websocket::close_code code) {
    run_on(executor_, [self = shared_from_this(), code] {
        // The first code wins; later calls, and calls after the end, change nothing.
        if (self->ended_.load(std::memory_order_relaxed) || self->close_code_) return;
        self->close_code_ = code;
        // The writer finishes the message in hand, then runs the closing handshake.
        self->outgoing_.close_and_discard();
    });
}

void tunnel::notify_end(queue_sender<bool> waiter) {
    run_on(executor_, [self = shared_from_this(), waiter = std::move(waiter)]() mutable {
        // finish() runs on this same thread, so a waiter either sees `ended_` here or is in the
        // list before finish() empties it; none falls between.
        if (self->ended_.load(std::memory_order_relaxed)) {
            waiter.push(true);
        } else {
            self->end_waiters_.push_back(std::move(waiter));
        }
    });
}

// `ended_` is set first, so that calls arriving from now on answer for themselves instead of
// joining a list that has been emptied. Closing the queue stops write_loop(), and cancelling the
// timer stops ping_loop().
void tunnel::finish() {
    ended_.store(true, std::memory_order_release);
    outgoing_.close_and_discard();
    ping_timer_.cancel();
    stream_->abort();
    // std::exchange empties the member before the first waiter is told, so the loop walks a map
    // that no other call can change. The same holds for the three lists below.
    for (auto& [id, waiter] : std::exchange(pending_, {})) {
        waiter->set(reply_event::of(reply_event::kind::tunnel_gone));
    }
    for (auto& [id, visitor] : std::exchange(websockets_, {})) {
        visitor.push(websocket_event{websocket_event::kind::close, {},
                                     websocket::close_code::going_away});
    }
    for (one_shot<bool>* waiter : std::exchange(pong_waiters_, {})) waiter->set(false);
    for (auto& waiter : std::exchange(end_waiters_, {})) waiter.push(true);
}

}  // namespace vexor::server

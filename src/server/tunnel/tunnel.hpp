// One connected tunnel client: its single writer and outgoing queue, the reader that hands each
// reply to the visitor waiting for it, the relayed WebSockets, and the keep-alive pings.
#pragma once

#include "common/async_queue.hpp"
#include "common/local_queue.hpp"
#include "common/one_shot.hpp"
#include "common/outgoing_message.hpp"
#include "common/received_message.hpp"
#include "protocol/message.hpp"
#include "server/budget/body_budget.hpp"
#include "server/names/tunnel_name.hpp"
#include "server/tenants/tenant_service.hpp"
#include "server/tunnel/keepalive.hpp"
#include "server/tunnel/tunnel_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexor::server {

namespace inspector {
struct tunnel_watch;
}  // namespace inspector

/// What a visitor waiting for a relayed request's reply receives: exactly one event.
struct reply_event {
    enum class kind {
        response,     // `response` holds the client's proxy_response, `body` its decoded body
        too_large,    // the client's reply was over the size limit and has been discarded
        no_room,      // the client's reply did not fit in the server's body budget: discarded
        timed_out,    // no reply within the request time-out
        tunnel_gone,  // the tunnel ended before a reply came
    };
    kind what = kind::response;
    protocol::ProxyResponse response;  // body_b64 empty: the body is in `body`
    body_bytes body;
    bool body_valid = true;  // false when the reply's Base64 did not decode

    /// An event of kind `what` that carries no reply.
    static reply_event of(kind what) {
        reply_event event;
        event.what = what;
        return event;
    }
};

/// What a relayed visitor WebSocket receives from the tunnel.
struct websocket_event {
    enum class kind {
        message,  // `message` holds a websocket_message from the client
        close,    // close the visitor's connection with `code`
    };
    kind what = kind::message;
    protocol::WebSocketMessage message;
    boost::beast::websocket::close_code code = boost::beast::websocket::close_code::normal;
};

/// The request_id of a proxy_response from the first bytes of its text, when they begin exactly
/// as a writer of the exact message text writes them; nothing otherwise.
std::optional<std::string> peek_response_id(std::string_view text);

/// A connected tunnel. Created once the client's hello has been accepted; shared by the visitors
/// that use it. Its state lives on one thread, the one that runs get_executor(); every public
/// method may be called from any thread, and a caller on that thread is served without a
/// hand-off.
class tunnel : public std::enable_shared_from_this<tunnel> {
public:
    /// A tunnel named `name`, for the client whose token has the digest `token`, to its
    /// `local_port`, on `stream`.
    tunnel(std::string name, const token_digest& token, std::uint16_t local_port,
           std::shared_ptr<tunnel_stream> stream, std::uint64_t max_body,
           std::shared_ptr<body_budget> budget, std::chrono::seconds ping_interval);

    const std::string& name() const { return name_; }
    /// The digest of the token that opened the tunnel.
    const token_digest& token() const { return token_; }
    std::uint16_t local_port() const { return local_port_; }

    /// The executor of the thread the tunnel lives on: its stream's.
    const boost::asio::any_io_executor& get_executor() const { return executor_; }

    /// Serves the tunnel until its connection ends: starts the writer and the pings, reads and
    /// dispatches client messages, and on the way out fails every waiting request (tunnel_gone)
    /// and closes every relayed WebSocket (1001). Must run on get_executor().
    boost::asio::awaitable<void> run();

    /// Queues one message for the client; false once the tunnel has ended.
    bool send(outgoing_message message);

    /// Sends the proxy_request `request`, whose request_id is `id`, and waits for the client's
    /// reply: response, too_large, tunnel_gone, or timed_out once `timeout` has passed (a reply
    /// that comes later is dropped). The request's body is let go once it has been written.
    boost::asio::awaitable<reply_event> exchange(std::string id, outgoing_message request,
                                                 std::chrono::steady_clock::duration timeout);

    /// Opens a relayed WebSocket: what the client sends for `ws_id` goes to `events`, and
    /// `upgrade` (its websocket_upgrade text) goes to the client. On a tunnel that has ended,
    /// `events` gets a close (1001) instead.
    void open_websocket(std::string ws_id, queue_sender<websocket_event> events,
                        std::string upgrade);

    /// The visitor's side of WebSocket `ws_id` has ended: its events stop, and unless the client
    /// closed it first, the client is told with a websocket_close.
    void close_websocket(std::string ws_id);

    /// Sends a ping: true when a pong arrives within `timeout`, false otherwise or once the
    /// tunnel is gone.
    boost::asio::awaitable<bool> answers_ping(std::chrono::steady_clock::duration timeout);

    /// Ends the tunnel at once: the TCP connection is closed without a closing handshake.
    void drop();

    /// Ends the tunnel with a closing handshake of `code`, after the message being written.
    void close(boost::beast::websocket::close_code code);

    /// Gets `true` pushed once the tunnel has ended (at once if it has).
    void notify_end(queue_sender<bool> waiter);

    /// What the tenants file gives the tunnel (its guard runs on get_executor()); null without
    /// one. Set before the tunnel is claimed, never changed after.
    const std::shared_ptr<tenants::tunnel_tenancy>& tenancy() const { return tenancy_; }
    void set_tenancy(std::shared_ptr<tenants::tunnel_tenancy> tenancy) {
        tenancy_ = std::move(tenancy);
    }
    /// What the inspector keeps of this tunnel (null: --inspect off); given before the tunnel
    /// is claimed, so every visitor that finds it sees the same.
    void watch_with(std::shared_ptr<inspector::tunnel_watch> watch) { watch_ = std::move(watch); }
    inspector::tunnel_watch* watched() const { return watch_.get(); }

private:
    // exchange and answers_ping, on the tunnel's thread.
    boost::asio::awaitable<reply_event> exchange_here(std::string id, outgoing_message request,
                                                      std::chrono::steady_clock::duration timeout);
    boost::asio::awaitable<bool> answers_ping_here(std::chrono::steady_clock::duration timeout);

    boost::asio::awaitable<std::string> read_loop();
    boost::asio::awaitable<void> write_loop(std::shared_ptr<tunnel> self);
    boost::asio::awaitable<void> ping_loop(std::shared_ptr<tunnel> self);
    void dispatch(received_message received);
    void reply_arrived(const std::string& id, reply_event event);
    void finish();

    const std::string name_;
    const token_digest token_;
    const std::uint16_t local_port_;
    const std::shared_ptr<tunnel_stream> stream_;
    const boost::asio::any_io_executor executor_;
    const std::uint64_t max_body_;
    const std::shared_ptr<body_budget> budget_;  // for the replies as they arrive
    const std::chrono::seconds ping_interval_;
    std::shared_ptr<tenants::tunnel_tenancy> tenancy_;

    // Read from any thread; written on the tunnel's thread only.
    std::atomic<bool> ended_{false};

    // The rest is used on the tunnel's thread only.
    local_queue<outgoing_message> outgoing_;
    std::unordered_map<std::string, one_shot<reply_event>*> pending_;  // by request_id
    std::unordered_map<std::string, queue_sender<websocket_event>> websockets_;  // by ws_id
    std::vector<one_shot<bool>*> pong_waiters_;
    std::vector<queue_sender<bool>> end_waiters_;
    std::optional<boost::beast::websocket::close_code> close_code_;
    boost::asio::steady_timer ping_timer_;
    keepalive keepalive_;
    std::shared_ptr<inspector::tunnel_watch> watch_;
};

}  // namespace vexor::server

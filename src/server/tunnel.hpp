// One connected tunnel client: its single writer and outgoing queue, the reader that hands each
// reply to the visitor waiting for it, and the keep-alive pings.
#pragma once

#include "common/async_queue.hpp"
#include "common/sender_map.hpp"
#include "protocol/message.hpp"
#include "server/keepalive.hpp"
#include "server/tunnel_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexor::server {

/// What a visitor waiting for a relayed request's reply receives: exactly one event.
struct reply_event {
    enum class kind {
        response,     // `response` holds the client's proxy_response
        too_large,    // the client's reply was over the size limit and has been discarded
        timed_out,    // no reply within the request time-out
        tunnel_gone,  // the tunnel ended before a reply came
    };
    kind what = kind::response;
    protocol::ProxyResponse response;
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

/// The largest message text a tunnel client may send: the Base64 of a body of `max_body` bytes
/// plus room for the rest of a proxy_response. Longer messages are discarded as they arrive.
std::size_t max_client_message(std::uint64_t max_body);

/// The request_id of a proxy_response from the first bytes of its text, when they begin exactly
/// as a writer of the exact message text writes them; nothing otherwise.
std::optional<std::string> peek_response_id(std::string_view text);

/// A connected tunnel. Created once the client's hello has been accepted; shared by the visitors
/// that use it. Its methods may be called from any thread.
class tunnel : public std::enable_shared_from_this<tunnel> {
public:
    /// A tunnel named `name` for the client's `local_port` on `stream`.
    tunnel(std::string name, std::uint16_t local_port, std::shared_ptr<tunnel_stream> stream,
           std::uint64_t max_body, std::chrono::seconds ping_interval);

    const std::string& name() const { return name_; }
    std::uint16_t local_port() const { return local_port_; }

    /// Serves the tunnel until its connection ends: starts the writer and the pings, reads and
    /// dispatches client messages, and on the way out fails every waiting request (tunnel_gone)
    /// and closes every relayed WebSocket (1001). Must run on the stream's strand.
    boost::asio::awaitable<void> run();

    /// Queues one message text for the client; false once the tunnel is gone.
    bool send(std::string text) const;

    /// Visitors waiting for the reply to a proxy_request, by request_id.
    sender_map<reply_event>& pending() { return pending_; }

    /// Relayed visitor WebSockets, by ws_id.
    sender_map<websocket_event>& websockets() { return websockets_; }

    /// Sends a ping: true when a pong arrives within `timeout`, false otherwise or once the
    /// tunnel is gone.
    boost::asio::awaitable<bool> answers_ping(std::chrono::steady_clock::duration timeout);

    /// Ends the tunnel at once: the TCP connection is closed without a closing handshake.
    void drop();

    /// Ends the tunnel with a closing handshake of `code`, after the message being written.
    void close(boost::beast::websocket::close_code code);

    /// Gets `true` pushed once the tunnel has ended (at once if it has).
    void notify_end(queue_sender<bool> waiter);

private:
    boost::asio::awaitable<std::string> read_loop();
    boost::asio::awaitable<void> write_loop(std::shared_ptr<tunnel> self,
                                            queue_receiver<std::string> outgoing);
    boost::asio::awaitable<void> ping_loop(std::shared_ptr<tunnel> self);
    void dispatch(protocol::Message message);
    void pong_arrived();
    void finish();

    const std::string name_;
    const std::uint16_t local_port_;
    const std::shared_ptr<tunnel_stream> stream_;
    const std::uint64_t max_body_;
    const std::chrono::seconds ping_interval_;

    queue_sender<std::string> outgoing_;
    queue_receiver<std::string> outgoing_rx_;  // handed to the writer by run()
    queue_closer<std::string> outgoing_closer_;
    sender_map<reply_event> pending_;
    sender_map<websocket_event> websockets_;
    boost::asio::steady_timer ping_timer_;  // used on the strand only
    keepalive keepalive_;                   // used on the strand only

    std::mutex mutex_;  // guards what follows
    bool ended_ = false;
    std::optional<boost::beast::websocket::close_code> close_code_;
    std::vector<queue_sender<bool>> pong_waiters_;
    std::vector<queue_sender<bool>> end_waiters_;
};

}  // namespace vexor::server

// Exchanges with the node that holds a visitor's tunnel: connections kept alive between exchanges
// and pooled per thread, and the head of the node's reply, read without touching its body.
#pragma once

#include "common/watchdog.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexor::server {

/// One connection to another node's internal listener, carrying one exchange at a time. A
/// watchdog closes it once an exchange outlives its deadline or it idles past its limit, which
/// ends whatever waits on it; an exchange sets no timer of its own. Lives on its socket's thread.
class node_upstream {
public:
    using clock_type = std::chrono::steady_clock;

    /// A connection to `address` over the connected `socket`, closed after `idle_limit` without
    /// an exchange.
    static std::shared_ptr<node_upstream> start(boost::asio::ip::tcp::socket socket,
                                                std::string address,
                                                clock_type::duration idle_limit);

    node_upstream(const node_upstream&) = delete;
    node_upstream& operator=(const node_upstream&) = delete;

    const std::string& address() const { return address_; }
    clock_type::duration idle_limit() const { return idle_limit_; }
    boost::asio::ip::tcp::socket& socket() { return socket_; }

    /// Bytes read from the node and not yet passed on.
    boost::beast::flat_buffer& buffer() { return buffer_; }

    /// The exchange under way must make progress by `deadline`.
    void must_progress_by(clock_type::time_point deadline) {
        watchdog_.must_progress_by(deadline);
    }

    /// The exchange is over: the connection idles until the next, at most its idle limit.
    void idle() { watchdog_.must_progress_by(clock_type::now() + idle_limit_); }

private:
    node_upstream(boost::asio::ip::tcp::socket socket, std::string address,
                  clock_type::duration idle_limit);

    boost::asio::ip::tcp::socket socket_;
    const std::string address_;
    const clock_type::duration idle_limit_;
    boost::beast::flat_buffer buffer_;
    watchdog watchdog_;  // closes socket_; declared after it, so it goes first
};

/// Keeps `upstream`, whose exchange ended with nothing left unread, for this thread's next
/// exchange with its node.
void keep_upstream(std::shared_ptr<node_upstream> upstream);

/// Lets go of this thread's idle connections, whose watchdogs then end: what a thread does before
/// its io_context is left to run out of work.
void drop_kept_upstreams();

/// A relayed request, as sent to the node at `address`.
struct node_request {
    std::string_view address;
    std::string_view method;
    std::string_view head;
    std::string_view body;
    bool kept = true;  // over a kept connection (false: a connection of its own, as an upgrade's)
    std::chrono::steady_clock::duration connect_timeout;
    std::chrono::steady_clock::duration reply_timeout;  // until the reply's head has come
    std::chrono::steady_clock::duration idle_limit;     // of a kept connection
    std::size_t max_head = 0;
};

/// The head of a node's reply. The connection's buffer begins with the head's `head_size` bytes,
/// then whatever of the body has come.
struct node_reply {
    std::shared_ptr<node_upstream> upstream;
    unsigned status = 0;
    bool keep_alive = false;
    std::uint64_t body_size = 0;  // bytes of body after the head
    std::size_t head_size = 0;
};

/// Sends `request` and reads the head of the reply. A kept connection that turns out closed
/// before a byte of the reply is replaced by a new one, and the request sent again when its
/// method may be repeated. Nothing when the node cannot be reached in time or its reply does not
/// announce its length, as a node's replies do.
boost::asio::awaitable<std::optional<node_reply>> exchange_with_node(
    boost::asio::any_io_executor executor, node_request request);

}  // namespace vexor::server

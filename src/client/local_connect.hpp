// The one way to reach the local application: a TCP connection to "localhost" and a port, for
// relayed HTTP requests and WebSocket bridges alike, with the name looked up once per session.
#pragma once

#include "common/local_executor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace vexor::client {

/// A TCP socket that stays on its io_context's thread.
using local_socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, local_executor>;

/// The addresses tried for localhost:`port`: `resolved` in its order, then whichever of the
/// loopback addresses ::1 and 127.0.0.1 it left out.
std::vector<boost::asio::ip::tcp::endpoint> local_endpoints(
    const std::vector<boost::asio::ip::tcp::endpoint>& resolved, std::uint16_t port);

/// The system resolver's answer for "localhost" and `port`, in its order; empty when the lookup
/// fails.
boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> resolve_localhost(
    boost::asio::any_io_executor executor, std::uint16_t port);

/// The local application as one session reaches it. "localhost" is looked up once, by the first
/// connection; every later one, and any that starts while the lookup runs, uses the same answer.
/// Used only from its executor's thread.
class local_app {
public:
    /// How the name is looked up: resolve_localhost, or a stand-in.
    using resolver =
        std::function<boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>>(
            boost::asio::any_io_executor, std::uint16_t)>;

    /// The application on localhost:`port`, its connections on `executor`.
    local_app(boost::asio::any_io_executor executor, std::uint16_t port,
              resolver resolve = resolve_localhost);

    /// The session's executor, where connections and the tasks that use them run.
    const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

    /// The application's port.
    std::uint16_t port() const noexcept { return port_; }

    /// Waits until the addresses are known, looking the name up unless that has been done or is
    /// under way.
    boost::asio::awaitable<void> resolve();

    /// local_endpoints of the lookup's answer (a failed lookup leaves the two loopback
    /// addresses); empty until resolve() has completed.
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints() const noexcept {
        return endpoints_;
    }

    /// A connected socket to the first of endpoints() that accepts, with Nagle's algorithm off;
    /// the last connection error when none does.
    boost::asio::awaitable<boost::system::result<boost::asio::ip::tcp::socket>> connect();

    /// The same for the request path, whose coroutines and sockets stay on the session's thread
    /// (an io_context's, as every session's is).
    local_awaitable<boost::system::result<local_socket>> connect_local();

private:
    boost::asio::any_io_executor executor_;
    std::uint16_t port_;
    resolver resolve_;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
    bool resolved_ = false;
    bool looking_up_ = false;
    // Never expires: cancelling it wakes every caller that waits for the lookup at once.
    boost::asio::steady_timer looked_up_;
};

}  // namespace vexor::client

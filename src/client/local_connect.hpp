// The one way to reach the local application: a TCP connection to "localhost" and a port, for
// relayed HTTP requests and WebSocket bridges alike.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <vector>

namespace vexor {

/// The addresses tried for localhost:`port`: `resolved` in its order, then whichever of the
/// loopback addresses ::1 and 127.0.0.1 it left out.
std::vector<boost::asio::ip::tcp::endpoint> local_endpoints(
    const std::vector<boost::asio::ip::tcp::endpoint>& resolved, std::uint16_t port);

/// A connected socket on `executor` to the first of local_endpoints that accepts, with Nagle's
/// algorithm off; the last connection error when none does. A failed lookup of "localhost"
/// leaves the two loopback addresses to try.
boost::asio::awaitable<boost::system::result<boost::asio::ip::tcp::socket>> connect_local(
    boost::asio::any_io_executor executor, std::uint16_t port);

}  // namespace vexor

// One tunnel session: connect, say hello, run the reader and the writer until the session ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexor::client {

/// Runs one session against server_url + "/ws". Fails only when no session could be established
/// (URL, resolution, TCP, TLS or WebSocket handshake); once established, it returns success when
/// the session has ended for whatever reason, its closing lines already printed. The whole
/// session (its sockets, its waits and every task it starts) runs on `executor`, whose thread
/// alone touches its state; the caller may await it from anywhere.
boost::asio::awaitable<boost::system::result<void>> run_tunnel(
    boost::asio::any_io_executor executor, std::string server_url, std::uint16_t local_port,
    std::string token);

/// The lines printed when the server has accepted the tunnel, joined by newlines.
std::string connected_banner(std::string_view public_url, std::uint16_t local_port);

/// The lines printed on standard error when the server refuses the client with `message`.
std::vector<std::string> rejection_lines(std::string_view message);

}  // namespace vexor::client

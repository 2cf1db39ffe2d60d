// The reconnect supervisor: sessions are retried until one has been established and has ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace vexor::client {

/// The delay that follows `delay` after another failed attempt: doubled, at most 60 seconds.
std::chrono::seconds next_reconnect_delay(std::chrono::seconds delay);

/// Runs run_tunnel until a session was established and has ended, printing each failure and
/// waiting 1, 2, 4, ... 60 seconds between attempts. Every session runs on `session_executor`.
boost::asio::awaitable<void> run_with_reconnect(boost::asio::any_io_executor session_executor,
                                                std::string server_url, std::uint16_t local_port,
                                                std::string token);

}  // namespace vexor::client

// A tunnel client from its opening handshake to its end: the hello, the checks of its token, the
// claim of its name, and the tunnel's life.
#pragma once

#include "server/tunnel/tunnel_shared.hpp"
#include "server/tunnel/tunnel_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace vexor::server {

/// The texts of the error messages that refuse a tunnel client.
inline constexpr std::string_view expected_hello_text = "Expected client_hello";
inline constexpr std::string_view invalid_token_text = "Invalid token";
inline constexpr std::string_view token_not_allowed_text = "Token not allowed";
inline constexpr std::string_view already_active_text = "Tunnel already active for this token";
inline constexpr std::string_view name_taken_text = "Tunnel name held by another token";

/// The error text for a client that sent no hello within `timeout`.
std::string hello_timeout_text(std::chrono::seconds timeout);

/// Serves one accepted tunnel connection until it ends. Runs on the stream's strand.
boost::asio::awaitable<void> serve_tunnel_client(std::shared_ptr<tunnel_stream> stream,
                                                 std::shared_ptr<tunnel_shared> state,
                                                 std::string peer);

}  // namespace vexor::server

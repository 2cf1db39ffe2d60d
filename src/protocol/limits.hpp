// The sizes the two programs hold each other to (the largest message each accepts, and the
// largest body that still fits in one), and the buffer sizes both use.
#pragma once

#include "protocol/base64.hpp"

#include <cstddef>
#include <cstdint>

namespace vexor::protocol {

/// Largest message text the client accepts from the server; a longer one is a read error.
inline constexpr std::size_t max_server_message = std::size_t{64} << 20;

/// Largest visitor request head the server relays (request line and header fields).
inline constexpr std::size_t max_request_head = std::size_t{64} << 10;

/// Largest reply head the client reads from the local application.
inline constexpr std::size_t max_reply_head = std::size_t{1} << 20;

/// JSON escaping grows a byte to at most six ("\u00XX").
inline constexpr std::size_t max_escape_growth = 6;

/// Room for the members of a proxy_request besides its body's Base64: the escaped head, the
/// forwarding fields the server adds, the member names and the ids.
inline constexpr std::size_t request_overhead = max_escape_growth * max_request_head + (16 << 10);

/// Room for the members of a proxy_response besides its body's Base64. The reply head comes from
/// an HTTP parser that refuses control characters, so only quotes and backslashes are escaped:
/// its text is at most twice as long.
inline constexpr std::size_t response_overhead = std::size_t{4} << 20;
static_assert(response_overhead >= 2 * max_reply_head + (16 << 10));

/// Largest body the server relays (the default and the ceiling of --max-body): the proxy_request
/// that carries it must fit in one message the client accepts (48 MiB would not).
inline constexpr std::uint64_t largest_body = std::uint64_t{47} << 20;
static_assert(base64_encoded_size(largest_body) + request_overhead <= max_server_message,
              "a request with the largest body must fit in a message the client accepts");

/// The largest message text the server accepts from the client when bodies are limited to
/// `max_body` bytes: the Base64 of such a body plus the rest of a proxy_response.
constexpr std::size_t max_client_message(std::uint64_t max_body) {
    return base64_encoded_size(static_cast<std::size_t>(max_body)) + response_overhead;
}

/// Bytes the tunnel's WebSocket writes go through at either end (a client masks its messages
/// there): the small messages of a batch at once, a large one in few pieces.
inline constexpr std::size_t tunnel_write_buffer = std::size_t{128} << 10;

/// Bytes asked for per read of a large HTTP body (visitors' requests, the application's
/// replies): the most Beast's parser takes at a time.
inline constexpr std::size_t http_body_read = std::size_t{64} << 10;

}  // namespace vexor::protocol

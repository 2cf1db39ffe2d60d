// What a visitor's WebSocket opening handshake must hold before the server accepts it.
#pragma once

#include "server/request_reader.hpp"

#include <optional>
#include <string_view>

namespace vexor::server {

/// Why an opening handshake is refused: the status and a sentence for the error page.
struct handshake_refusal {
    unsigned status;  // 400, or 426 with Sec-WebSocket-Version: 13
    std::string_view detail;
    bool operator==(const handshake_refusal&) const = default;
};

/// The WebSocket version this server speaks.
inline constexpr std::string_view websocket_version = "13";

/// Nothing when `request`, an upgrade to WebSocket, is an opening handshake to accept: exactly
/// one Sec-WebSocket-Key, the Base64 of 16 bytes, and exactly one Sec-WebSocket-Version, 13.
/// Otherwise 426 for the version, 400 for the key.
std::optional<handshake_refusal> check_websocket_handshake(const visitor_request& request);

}  // namespace vexor::server

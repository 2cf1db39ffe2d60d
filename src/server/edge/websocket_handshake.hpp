// What a visitor's WebSocket opening handshake must hold before the server accepts it.
#pragma once

#include "server/http/request_reader.hpp"

#include <optional>
#include <string_view>

namespace vexor::server {

/// Why an opening handshake is refused: the status and a sentence for the error page.
struct handshake_refusal {
    unsigned status;  // 400, or 426
    std::string_view detail;
    bool operator==(const handshake_refusal&) const = default;

    /// The fields the refusal carries: for 426, the version to speak and the protocol to
    /// switch to.
    protocol::header_list fields() const;
};

/// Nothing when `request`, an upgrade to WebSocket, is an opening handshake to accept: a target
/// that can be relayed, as any request's, exactly one Sec-WebSocket-Key, the Base64 of 16 bytes,
/// and exactly one Sec-WebSocket-Version, 13. Otherwise 426 for the version, 400 for the rest.
std::optional<handshake_refusal> check_websocket_handshake(const visitor_request& request);

}  // namespace vexor::server

// Checks of a visitor's WebSocket opening handshake.
#include "server/edge/websocket_handshake.hpp"

#include "common/http_text.hpp"
#include "protocol/base64.hpp"
#include "server/http/relay_request.hpp"

namespace vexor::server {
namespace {

// The WebSocket version this server speaks.
constexpr std::string_view websocket_version = "13";

}  // namespace

protocol::header_list handshake_refusal::fields() const {
    // Only the version refusal carries fields; a 400 has just its sentence.
    if (status != 426) return {};
    return {{"Sec-WebSocket-Version", std::string(websocket_version)},
            {"Upgrade", "websocket"},
            {"Connection", "upgrade"}};
}

std::optional<handshake_refusal> check_websocket_handshake(const visitor_request& request) {
    if (!relayed_path(request.target)) {
        return handshake_refusal{400, "The request target is not a path."};
    }
    // The counts tell a missing field (0) from a repeated one (2 or more). `key` and `version`
    // hold the last value seen, so they mean something only when their count is 1.
    int keys = 0;
    int versions = 0;
    std::string_view key;
    std::string_view version;
    for (const auto& [name, value] : request.fields) {
        if (iequals(name, "sec-websocket-key")) {
            ++keys;
            key = value;
        } else if (iequals(name, "sec-websocket-version")) {
            ++versions;
            version = value;
        }
    }
    // A client that speaks another version learns which one to speak.
    if (versions != 1 || version != websocket_version) {
        // Tested before the key, so a handshake wrong in both gets 426. A missing version gets it
        // too, and so does 13 sent twice.
        return handshake_refusal{426, "This server speaks WebSocket version 13."};
    }
    if (keys != 1) {
        return handshake_refusal{400, "A WebSocket handshake has one Sec-WebSocket-Key."};
    }
    // 16 bytes make 24 Base64 characters, the last two being padding. The decoded size is what
    // counts, so a well-formed key of 15 bytes is refused as well.
    const auto nonce = protocol::base64_decode(key);
    if (!nonce || nonce->size() != 16) {
        return handshake_refusal{
            400, "The Sec-WebSocket-Key of a WebSocket handshake is the Base64 of 16 bytes."};
    }
    return std::nullopt;
}

}  // namespace vexor::server

// A replay (POST /inspect/api/exchanges/ID/replay): what its optional JSON body changes, and the
// request it sends through the tunnel again.
#pragma once

#include "server/inspector/exchange_record.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexor::server::inspector {

/// Most fields an edited replay may carry, and most bytes in their names and values together.
inline constexpr std::size_t max_replay_fields = 200;
inline constexpr std::size_t max_replay_field_bytes = std::size_t{64} << 10;

/// Most bytes of an edited target.
inline constexpr std::size_t max_replay_target = 8192;

/// What a replay changes of the recorded request; what is not set stays as recorded.
struct replay_edits {
    std::optional<std::string> method;
    std::optional<std::string> target;
    std::optional<protocol::header_list> headers;  // all of them, replacing the recorded ones
    std::optional<std::string> body;  // decoded
};

/// Why a replay is refused: one sentence for the API's {"error": ...}.
struct replay_refusal {
    std::string message;
};

/// Reads a replay's body: empty, or a JSON object with no other members than "method" (an HTTP
/// token), "target" (an origin-form target: "/" then visible ASCII, at most max_replay_target
/// bytes), "headers" (an array of [name, value] string pairs: names HTTP tokens, values without
/// CR, LF or NUL; at most max_replay_fields, max_replay_field_bytes in all) and "body_b64"
/// (strict Base64 of at most `max_body` bytes), each at most once. Anything else is refused.
boost::system::result<replay_edits, replay_refusal> parse_replay_edits(std::string_view json,
                                                                       std::uint64_t max_body);

/// The request a replay sends: as the visitor sent it (the head the pipeline relays as a
/// visitor's, its body whole), marked as a replay of `replay_of`.
struct replay_request {
    std::string method;
    std::string target;
    protocol::header_list headers;
    std::string body;
    std::uint64_t replay_of = 0;
};

/// The replay of `record` with `edits` applied. The recorded Authorization fields are left out
/// when they were masked (the tunnel's basic auth never passed them on). Refused when the body is
/// not edited and the recorded one was cut: only its first body_capture_limit bytes are known.
boost::system::result<replay_request, replay_refusal> plan_replay(const exchange_record& record,
                                                                  replay_edits edits);

}  // namespace vexor::server::inspector

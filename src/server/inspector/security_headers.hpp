// The fields every reply of the inspector carries, its pages and its API alike: recorded bytes
// are shown by the page's own script only, never run, framed or sniffed.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace vexor::server::inspector {

/// Scripts, styles and everything else from the inspector's own files only; images also from
/// the blob: and data: URLs the page makes of recorded bodies; never inside a frame.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; img-src 'self' blob: data:; frame-ancestors 'none'";

/// The fields, in the order they are written. No-store keeps recorded data out of the
/// browser's cache.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> security_fields{{
    {"Content-Security-Policy", content_security_policy},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
}};

/// security_fields as head lines, "Name: value\r\n" each, for the server's own reply head.
std::string security_field_lines();

}  // namespace vexor::server::inspector

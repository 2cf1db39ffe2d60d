// The Origin check of the inspector's login and replay: a request from a browser must come from
// a page of the server's own public origin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexor::server::inspector {

/// The origin of the server's public base URL: "scheme://host" in lower case, then ":port"
/// unless the port is the scheme's default (80 for http, 443 for https).
std::string public_origin(std::string_view scheme, std::string_view host, std::uint16_t port);

/// True when `origin`, an Origin field's value, names `expected` (as public_origin writes it):
/// the same scheme and host in any letter case, and the same port, a default one written or not.
/// An empty, "null" or malformed value never does. Login, logout, replay and closing a tunnel
/// answer 403 without a match when their request carries the session cookie or no credentials
/// at all (a Bearer token is never sent by a browser on its own, so it needs no check).
bool same_origin(std::string_view origin, std::string_view expected);

}  // namespace vexor::server::inspector

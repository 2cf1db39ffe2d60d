// The inspector's session cookie: how it is set, cleared and read back.
#pragma once

#include "protocol/message.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vexor::server::inspector {

/// The cookie's name.
inline constexpr std::string_view session_cookie_name = "vexor_inspect";

/// Whether the public scheme is https: the cookie is then marked Secure.
enum class cookie_transport { http, https };

/// The Set-Cookie value that gives a browser session `id`: HttpOnly, SameSite=Strict,
/// Path=/inspect/, and Secure over https. No expiry: the server ends it.
std::string session_cookie(std::string_view id, cookie_transport transport);

/// The Set-Cookie value that ends the session in the browser (Max-Age=0).
std::string ended_session_cookie(cookie_transport transport);

/// The session id in the Cookie fields of `fields`: the first vexor_inspect cookie whose value
/// has the form of an id (32 lower-case hex digits); nothing otherwise.
std::optional<std::string> session_id_in(const protocol::header_list& fields);

}  // namespace vexor::server::inspector

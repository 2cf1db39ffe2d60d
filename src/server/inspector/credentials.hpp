// Who an inspector request speaks for: the tunnel's token at login or as a Bearer token, the
// admin secret, or a session cookie. Tokens are turned into tunnel names at once and kept
// nowhere.
#pragma once

#include "server/inspector/principal.hpp"
#include "server/inspector/session_store.hpp"
#include "protocol/message.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexor::server::inspector {

/// The tunnel name of a canonical token when that token may hold a tunnel here (the allow list
/// or the tenants file may say no): tunnel_name(token) today. Supplied by the server.
using tunnel_name_function = std::function<std::optional<std::string>(std::string_view token)>;

/// What inspector credentials are checked against.
struct credential_check {
    tunnel_name_function name_for_token;
    std::string_view admin_secret;  // empty: no operator login (--admin-secret-file unset)
};

/// How a request's credentials came.
enum class credential_carrier {
    cookie,  // the session cookie: a browser's, so unsafe methods need the Origin check
    bearer,  // Authorization: Bearer
};

/// A request's principal and how its credentials came.
struct authenticated {
    principal who;
    credential_carrier carrier = credential_carrier::cookie;
};

/// The credentials of an Authorization value "Bearer <credentials>" (the scheme in any letter
/// case), as sent; nothing for any other value.
std::optional<std::string> bearer_token(std::string_view authorization);

/// True when `offered` is the admin secret `secret` (never when it is empty); takes the same
/// time whatever the secret's bytes.
bool admin_secret_matches(std::string_view offered, std::string_view secret);

/// The principal that a login's `offered` text names: the operator for the admin secret, the
/// owner of the token's tunnel for a token that may hold one; nothing otherwise. The admin
/// secret is compared in constant time.
std::optional<principal> login_principal(std::string_view offered, const credential_check& check);

/// The principal of an API request with `fields`: its Bearer token's (the admin secret as a
/// Bearer token is the operator) or else its session cookie's. Nothing when it has neither or
/// they name no one: the API answers 401.
std::optional<authenticated> authenticate(const protocol::header_list& fields,
                                          session_store& sessions, const credential_check& check);

/// The value of field `name` in an application/x-www-form-urlencoded body, decoded ('+' is a
/// space, %XX a byte); nothing when absent or badly encoded.
std::optional<std::string> form_field(std::string_view body, std::string_view name);

}  // namespace vexor::server::inspector

// The inspector of a running server (--inspect): every tunnel's ring, the login sessions and
// limits, and what logins are checked against.
#pragma once

#include "server/inspector/credentials.hpp"
#include "server/inspector/inspect_options.hpp"
#include "server/inspector/login_limiter.hpp"
#include "server/inspector/ring_table.hpp"
#include "server/inspector/session_cookie.hpp"
#include "server/inspector/session_store.hpp"
#include "server/inspector/tunnel_watch.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vexor::server {
struct server_state;
}  // namespace vexor::server

namespace vexor::server::inspector {

/// The inspector's state; safe to use from any thread.
class inspector_service {
public:
    /// An inspector bounded by `settings`, whose operator logs in with `admin_secret` (empty:
    /// nobody), whose tunnel owners log in with the tokens `name_for_token` accepts, and whose
    /// pages are served at `origin` over `transport`.
    inspector_service(const inspect_settings& settings, std::string admin_secret,
                      tunnel_name_function name_for_token, std::string origin,
                      cookie_transport transport);

    ring_table rings;
    session_store sessions;
    login_limiter logins;

    /// What credentials are checked against.
    credential_check check() const { return {name_for_token_, admin_secret_}; }

    /// The public origin that login, logout, replay and closing a tunnel must come from.
    const std::string& origin() const { return origin_; }

    /// Whether the session cookie is marked Secure.
    cookie_transport transport() const { return transport_; }

    /// The watch of a tunnel `name` that has just registered from `client_address`, its ring
    /// opened (or found again, for a client that reconnected).
    std::shared_ptr<tunnel_watch> watch(std::string_view name, std::string client_address);

    /// The tunnel was closed by the operator: its owner's sessions end and its records go.
    void forget_tunnel(std::string_view name);

private:
    const std::string admin_secret_;
    const tunnel_name_function name_for_token_;
    const std::string origin_;
    const cookie_transport transport_;
};

/// Gives `state` the inspector its options ask for (none with --inspect off), whose tunnel
/// owners log in with a token that may open a tunnel here (the allow list's say). False, after a
/// printed line, when the admin secret file cannot be read or is empty.
bool install_inspector(server_state& state);

}  // namespace vexor::server::inspector

// Who an inspector request speaks for: a tunnel's owner, or the server's operator.
#pragma once

#include <string>
#include <string_view>

namespace vexor::server::inspector {

/// What a principal may see.
enum class access {
    tunnel_owner,   // the records of `tunnel` only: logged in with that tunnel's token
    operator_view,  // every tunnel: logged in with the admin secret
};

/// The subject of a session or of a request's credentials. Never holds a token.
struct principal {
    access role = access::tunnel_owner;
    std::string tunnel;  // a tunnel owner's tunnel name; empty for the operator

    bool operator==(const principal&) const = default;

    /// True when this principal may read and replay the records of tunnel `name`.
    bool may_see(std::string_view name) const {
        return role == access::operator_view || name == tunnel;
    }
};

}  // namespace vexor::server::inspector

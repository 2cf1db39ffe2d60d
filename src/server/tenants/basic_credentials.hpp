// Basic credentials: what a visitor's Authorization field carries, and finding its user among a
// tunnel's without the time telling which names exist.
#pragma once

#include "server/tenants/policy.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexor::server::tenants {

/// A user name and password as a visitor sent them.
struct basic_credentials {
    std::string user;
    std::string password;
};

/// The credentials of an Authorization value of the Basic scheme: the scheme in any letter case,
/// one or more spaces, then the Base64 of "user:password" (the user is what comes before the
/// first colon). Nothing for any other scheme or a malformed value.
std::optional<basic_credentials> parse_basic_authorization(std::string_view value);

/// What credential::user_hash holds for `user`.
std::array<std::uint8_t, 32> user_hash(std::string_view user);

/// The credential of `user` in `list`, or null. Every entry is compared, each in constant time,
/// so how long it takes depends on the size of the list only.
const credential* find_user(const std::vector<credential>& list, std::string_view user);

}  // namespace vexor::server::tenants

// The operator's policy for tunnels and their visitors, as the tenants file sets it: immutable
// once loaded, shared by every thread.
#pragma once

#include "server/names/token_digest.hpp"
#include "server/tenants/address_range.hpp"
#include "server/tenants/token_bucket.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vexor::server::tenants {

/// A user of a tunnel's basic auth.
struct credential {
    std::string user;
    std::string hash;                         // Argon2id, in libsodium's string form
    std::array<std::uint8_t, 32> user_hash;   // BLAKE2b of `user`, compared in constant time
};

/// What applies to one tunnel and its visitors: a tenant's own settings over [defaults].
struct tenant_policy {
    std::string name;                   // the reserved name; empty: the name derived from the token
    std::vector<credential> basic_auth;  // empty: visitors need no credentials
    std::uint64_t users_key = 0;         // users_key_of(basic_auth)
    ip_rules rules;
    rate_limit tunnel_rate;             // requests per second for the whole tunnel
    rate_limit visitor_rate;            // requests per second for each visitor address
    std::uint32_t max_connections = 0;  // open visitor connections at once; 0: any number
    std::uint64_t max_body = 0;         // largest request body, at most the server's --max-body
};

/// A loaded tenants file. `generation` tells sets apart: caches built on one are dropped when
/// another takes its place.
struct policy_set {
    struct name_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept {
            return std::hash<std::string_view>{}(name);
        }
    };

    std::uint64_t generation = 0;
    bool open = false;        // may tokens not listed open tunnels, under `defaults`?
    tenant_policy defaults;
    std::unordered_map<token_digest, tenant_policy, token_digest_hash> tenants;
    std::unordered_map<std::string, token_digest, name_hash, std::equal_to<>> reserved;
    std::unordered_set<token_digest, token_digest_hash> revoked;

    /// The policy for the tunnel of the token with this digest: its tenant's, or `defaults` for
    /// an unlisted token while the set is open; null when the token may not open a tunnel
    /// (revoked, or unlisted in a closed set). Two hash lookups.
    const tenant_policy* policy_for(const token_digest& token) const {
        if (revoked.contains(token)) return nullptr;
        if (const auto found = tenants.find(token); found != tenants.end()) return &found->second;
        return open ? &defaults : nullptr;
    }

    /// The token that reserved `name`, or null.
    const token_digest* owner_of(std::string_view name) const {
        const auto found = reserved.find(name);
        return found == reserved.end() ? nullptr : &found->second;
    }
};

}  // namespace vexor::server::tenants

// Authorization values whose password was verified, remembered by a keyed hash so that a
// tunnel's visitors pay for Argon2id once, not per request.
#pragma once

#include "server/names/token_digest.hpp"
#include "server/tenants/recency_map.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexor::server::tenants {

/// What the cache holds instead of a credential: a keyed hash (SipHash-2-4 with 128 bits out)
/// of the tenant and the exact Authorization value, under a key drawn at random once per
/// process, so that neither the memory nor the time of a lookup tells anything about the value.
/// SipHash rather than keyed BLAKE2b: a request pays for it, and it costs 30 ns to BLAKE2b's
/// 470; 128 bits leave a guess that matches a remembered key at 2^-128 per request.
using credential_key = std::array<std::uint8_t, 16>;

/// The key of `authorization` for the tenant `tenant`. Tens of nanoseconds.
credential_key key_of(const token_digest& tenant, std::string_view authorization);

/// Hash-map hashing of keys: their first bytes, already uniform.
struct credential_key_hash {
    std::size_t operator()(const credential_key& key) const noexcept;
};

/// Key equality in constant time.
struct credential_key_equal {
    bool operator()(const credential_key& a, const credential_key& b) const noexcept;
};

/// Keys of verified credentials: at most `capacity`, the least recently used forgotten first.
/// Keys are compared in constant time. Not for concurrent use.
class credential_cache {
public:
    /// Most keys kept unless told otherwise.
    static constexpr std::size_t default_capacity = 256;

    explicit credential_cache(std::size_t capacity = default_capacity) : keys_(capacity) {}

    /// True when `key` was added and not forgotten since; counts as a use.
    bool contains(const credential_key& key) { return keys_.find(key) != nullptr; }

    /// Remembers `key`.
    void add(const credential_key& key) { keys_.emplace(key, {}); }

    /// Forgets every key: what they were verified against no longer holds.
    void clear() { keys_.clear(); }

    std::size_t size() const { return keys_.size(); }

private:
    struct nothing {};
    recency_map<credential_key, nothing, credential_key_hash, credential_key_equal> keys_;
};

}  // namespace vexor::server::tenants

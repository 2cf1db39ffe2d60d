// A token's identity on the server: the SHA-256 of its canonical text. A tunnel remembers it, so
// that its name is held by one token only; the tenants file names tenants by it, so that the file
// holds nothing that opens a tunnel.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vexor::server {

/// The SHA-256 of a canonical token's text.
using token_digest = std::array<unsigned char, 32>;

/// The digest of `canonical_token` (lowercase hyphenated).
token_digest digest_of(std::string_view canonical_token);

/// True when `a` and `b` are the same digest; in time that does not depend on where they differ.
bool same_digest(const token_digest& a, const token_digest& b);

/// The whole digest as 64 lowercase hex digits.
std::string hex_of(const token_digest& digest);

/// The digest written as 64 hex digits in either letter case; nothing for anything else.
std::optional<token_digest> parse_token_digest(std::string_view hex);

/// Hash-map hashing of digests: their first bytes, already uniform.
struct token_digest_hash {
    std::size_t operator()(const token_digest& digest) const noexcept {
        std::size_t value;
        std::memcpy(&value, digest.data(), sizeof value);
        return value;
    }
};

}  // namespace vexor::server

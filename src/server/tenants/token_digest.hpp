// A token's identity on the server: the SHA-256 of its canonical text, which names a tenant in
// the tenants file so that the file holds nothing that opens a tunnel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vexor::server::tenants {

/// The 32 bytes of a SHA-256.
using token_digest = std::array<std::uint8_t, 32>;

/// The SHA-256 of `canonical_token` (protocol::canonical_token's form).
token_digest digest_of_token(std::string_view canonical_token);

/// The digest written as 64 hex digits in either letter case; nothing for anything else.
std::optional<token_digest> parse_token_digest(std::string_view hex);

/// The digest as 64 lowercase hex digits.
std::string to_hex(const token_digest& digest);

/// Hash-map hashing of digests: their first bytes, already uniform.
struct token_digest_hash {
    std::size_t operator()(const token_digest& digest) const noexcept {
        std::size_t value;
        std::memcpy(&value, digest.data(), sizeof value);
        return value;
    }
};

}  // namespace vexor::server::tenants

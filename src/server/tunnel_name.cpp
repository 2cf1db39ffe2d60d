// Tunnel names from SHA-256 digests of tokens.
#include "server/tunnel_name.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cassert>

namespace vexor::server {

static_assert(std::tuple_size_v<token_digest> == SHA256_DIGEST_LENGTH);

token_digest digest_of(std::string_view canonical_token) {
    token_digest digest;
    SHA256(reinterpret_cast<const unsigned char*>(canonical_token.data()), canonical_token.size(),
           digest.data());
    return digest;
}

bool same_digest(const token_digest& a, const token_digest& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex_of(const token_digest& digest) { return tunnel_name(digest, 2 * digest.size()); }

std::string tunnel_name(const token_digest& digest, std::size_t length) {
    assert(length <= 2 * digest.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string name;
    name.reserve(length);
    for (std::size_t i = 0; name.size() < length; ++i) {
        name.push_back(hex[digest[i] >> 4]);
        if (name.size() < length) name.push_back(hex[digest[i] & 0x0f]);
    }
    return name;
}

}  // namespace vexor::server

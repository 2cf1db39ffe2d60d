// SHA-256 digests of tokens and their hex form.
#include "server/names/token_digest.hpp"

#include "protocol/hex.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace vexor::server {
// Hashes tokens with SHA-256, compares digests, and converts them to and from hex. Parsing gives
// nothing for a wrong length or a non-hex digit, never a partial digest.
static_assert(std::tuple_size_v<token_digest> == SHA256_DIGEST_LENGTH);

token_digest digest_of(std::string_view canonical_token) {
    token_digest digest;
    SHA256(reinterpret_cast<const unsigned char*>(canonical_token.data()), canonical_token.size(),
           digest.data());
    return digest;
}

bool same_digest(const token_digest& a, const token_digest& b) {
    // Takes the same time wherever the digests differ, so timing does not tell how much matched.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex_of(const token_digest& digest) {
    return protocol::hex_of_bytes(digest);
}

std::optional<token_digest> parse_token_digest(std::string_view hex) {
    token_digest digest;
    // Checked first so that the loop's indexes stay in range: 32 bytes need exactly 64 digits.
    if (hex.size() != 2 * digest.size()) return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = protocol::hex_value(hex[2 * i]);
        const int low = protocol::hex_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return digest;
}

}  // namespace vexor::server

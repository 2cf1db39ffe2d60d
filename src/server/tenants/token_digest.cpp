// SHA-256 digests of tokens and their hex form.
#include "server/tenants/token_digest.hpp"

#include "server/tenants/sodium_init.hpp"

#include <sodium.h>

namespace vexor::server::tenants {
namespace {

// Lowercase only, so to_hex spells a digest one way, while hex_value reads both cases.
constexpr char hex_digits[] = "0123456789abcdef";

// The digit's value, or -1 for a character that is not a hexadecimal digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Letters count on from ten: 'c' is 2 past 'a', so it gives 12.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

token_digest digest_of_token(std::string_view canonical_token) {
    // libsodium has to be initialised before its functions are used, so this comes ahead of the
    // hash.
    init_sodium();
    token_digest digest;
    crypto_hash_sha256(digest.data(),
                       reinterpret_cast<const unsigned char*>(canonical_token.data()),
                       canonical_token.size());
    return digest;
}

std::optional<token_digest> parse_token_digest(std::string_view hex) {
    token_digest digest;
    // The length is settled first, so the index 2 * i + 1 below stays inside the text; an empty
    // text ends here.
    if (hex.size() != 2 * digest.size()) return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = hex_value(hex[2 * i]);
        const int low = hex_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 167.
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

std::string to_hex(const token_digest& digest) {
    std::string out;
    out.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        out.push_back(hex_digits[byte >> 4]);
        out.push_back(hex_digits[byte & 0x0f]);
    }
    return out;
}

}  // namespace vexor::server::tenants

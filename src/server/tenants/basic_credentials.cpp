// Basic credentials: decoding and the constant-time user lookup.
#include "server/tenants/basic_credentials.hpp"

#include "common/http_text.hpp"
#include "protocol/base64.hpp"
#include "server/tenants/sodium_init.hpp"

#include <sodium.h>

namespace vexor::server::tenants {
namespace {

// Splits a Basic Authorization value into user and password, and looks a user up in a list by
// hash. The lookup hashes the wanted name with user_hash and compares it with the hash stored in
// each entry, so names of different lengths are compared over the same 32 bytes.
constexpr std::string_view scheme = "Basic";

}  // namespace

std::optional<basic_credentials> parse_basic_authorization(std::string_view value) {
    // A value shorter than the scheme stops here, which keeps the next substr from starting past
    // the end and throwing.
    if (!iequals(value.substr(0, scheme.size()), scheme)) return std::nullopt;
    const std::string_view rest = value.substr(scheme.size());
    const auto token = rest.find_first_not_of(' ');
    // Zero means no space follows the scheme, and npos that nothing but spaces does.
    if (token == 0 || token == std::string_view::npos) return std::nullopt;
    auto decoded = protocol::base64_decode(rest.substr(token));
    if (!decoded) return std::nullopt;
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    basic_credentials out{decoded->substr(0, colon), decoded->substr(colon + 1)};
    // The parts are copies by now, so the decoded buffer can be wiped before it is freed.
    sodium_memzero(decoded->data(), decoded->size());
    return out;
}

std::array<std::uint8_t, 32> user_hash(std::string_view user) {
    init_sodium();
    std::array<std::uint8_t, 32> out;
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(user.data()),
                       user.size(), nullptr, 0);
    return out;
}

const credential* find_user(const std::vector<credential>& list, std::string_view user) {
    const auto wanted = user_hash(user);
    const credential* found = nullptr;
    for (const credential& entry : list) {
        // No early exit, and a select rather than a branch on the secret comparison's result.
        const bool same = sodium_memcmp(entry.user_hash.data(), wanted.data(), wanted.size()) == 0;
        found = same ? &entry : found;
    }
    return found;
}

}  // namespace vexor::server::tenants

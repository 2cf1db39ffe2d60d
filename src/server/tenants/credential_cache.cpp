// Keyed hashes of credentials, and their constant-time comparison.
#include "server/tenants/credential_cache.hpp"

#include "server/tenants/sodium_init.hpp"

#include <sodium.h>

#include <cstring>

namespace vexor::server::tenants {
namespace {

// Drawn once: a key that lives as long as the process, so that a cache never outlives it.
const std::array<std::uint8_t, crypto_generichash_KEYBYTES>& process_key() {
    static const auto key = [] {
        init_sodium();
        std::array<std::uint8_t, crypto_generichash_KEYBYTES> out;
        crypto_generichash_keygen(out.data());
        return out;
    }();
    return key;
}

}  // namespace

credential_key key_of(const token_digest& tenant, std::string_view authorization) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, process_key().data(), process_key().size(),
                            sizeof(credential_key));
    crypto_generichash_update(&state, tenant.data(), tenant.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(authorization.data()),
                              authorization.size());
    credential_key key;
    crypto_generichash_final(&state, key.data(), key.size());
    return key;
}

std::size_t credential_key_hash::operator()(const credential_key& key) const noexcept {
    std::size_t value;
    std::memcpy(&value, key.data(), sizeof value);
    return value;
}

bool credential_key_equal::operator()(const credential_key& a,
                                              const credential_key& b) const noexcept {
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vexor::server::tenants

// Keyed hashes of credentials, and their constant-time comparison.
#include "server/tenants/credential_cache.hpp"

#include "server/tenants/sodium_init.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace vexor::server::tenants {
namespace {

// Drawn once: a key that lives as long as the process, so that a cache never outlives it.
const std::array<std::uint8_t, crypto_shorthash_siphashx24_KEYBYTES>& process_key() {
    static const auto key = [] {
        init_sodium();
        std::array<std::uint8_t, crypto_shorthash_siphashx24_KEYBYTES> out;
        randombytes_buf(out.data(), out.size());
        return out;
    }();
    return key;
}

}  // namespace

credential_key key_of(const token_digest& tenant, std::string_view authorization) {
    static_assert(sizeof(credential_key) == crypto_shorthash_siphashx24_BYTES);
    // The tenant's fixed 32 bytes, then the value: one input, in a buffer on the stack for
    // values of usual sizes.
    std::array<std::uint8_t, 512> local;
    std::vector<std::uint8_t> large;
    const std::size_t size = tenant.size() + authorization.size();
    std::uint8_t* input = local.data();
    if (size > local.size()) {
        large.resize(size);
        input = large.data();
    }
    std::memcpy(input, tenant.data(), tenant.size());
    if (!authorization.empty()) {
        std::memcpy(input + tenant.size(), authorization.data(), authorization.size());
    }
    credential_key key;
    crypto_shorthash_siphashx24(key.data(), input, size, process_key().data());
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

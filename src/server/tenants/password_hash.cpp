// Argon2id through libsodium.
#include "server/tenants/password_hash.hpp"

#include "server/tenants/sodium_init.hpp"

#include <sodium.h>

#include <cassert>
#include <new>

namespace vexor::server::tenants {
namespace {

constexpr std::string_view argon2id_prefix = "$argon2id$";

}  // namespace

std::string hash_password(std::string_view password, const hash_cost& cost) {
    init_sodium();
    assert(cost.passes >= crypto_pwhash_argon2id_OPSLIMIT_MIN &&
           cost.memory >= crypto_pwhash_argon2id_MEMLIMIT_MIN);
    char out[crypto_pwhash_argon2id_STRBYTES];
    if (crypto_pwhash_argon2id_str(out, password.data(), password.size(), cost.passes,
                                   cost.memory) != 0) {
        throw std::bad_alloc();  // the only way it fails with limits in range
    }
    return out;
}

bool valid_password_hash(std::string_view hash) {
    init_sodium();
    if (!hash.starts_with(argon2id_prefix) || hash.size() >= crypto_pwhash_argon2id_STRBYTES) {
        return false;
    }
    const std::string terminated(hash);
    // needs_rehash parses the whole string (parameters, salt and hash) and answers -1 for one
    // it cannot read; the limits compared against do not matter here.
    return crypto_pwhash_argon2id_str_needs_rehash(terminated.c_str(),
                                                   crypto_pwhash_argon2id_OPSLIMIT_MIN,
                                                   crypto_pwhash_argon2id_MEMLIMIT_MIN) >= 0;
}

bool verify_password(std::string_view hash, std::string_view password) {
    init_sodium();
    if (!valid_password_hash(hash)) return false;
    const std::string terminated(hash);
    return crypto_pwhash_argon2id_str_verify(terminated.c_str(), password.data(),
                                             password.size()) == 0;
}

}  // namespace vexor::server::tenants

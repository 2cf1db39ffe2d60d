// Argon2id password hashes in libsodium's string form: made, checked for form, and verified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexor::server::tenants {

/// What one hash costs to make and to verify.
struct hash_cost {
    std::uint64_t passes = 2;               // Argon2's t
    std::size_t memory = std::size_t{64} << 20;  // bytes; Argon2's m is this in KiB
};

/// The Argon2id hash of `password` with a random salt at `cost`, as
/// "$argon2id$v=19$m=65536,t=2,p=1$<salt>$<hash>" for the default cost. Takes the time and
/// memory of `cost` (tens of ms and 64 MiB by default); throws std::bad_alloc without the memory.
std::string hash_password(std::string_view password, const hash_cost& cost = {});

/// True when `hash` is an Argon2id hash in that form; cheap.
bool valid_password_hash(std::string_view hash);

/// True when `password` is the one `hash` was made from; takes what making it took. A hash that
/// is not valid_password_hash never matches.
bool verify_password(std::string_view hash, std::string_view password);

}  // namespace vexor::server::tenants

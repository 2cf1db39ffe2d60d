// Tunnel names from SHA-256 digests of tokens.
#include "server/tunnel_name.hpp"

#include <openssl/sha.h>

#include <array>
#include <cassert>

namespace vexor::server {

std::string tunnel_name(std::string_view canonical_token) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
    SHA256(reinterpret_cast<const unsigned char*>(canonical_token.data()), canonical_token.size(),
           digest.data());
    static constexpr char hex[] = "0123456789abcdef";
    std::string name;
    name.reserve(tunnel_name_length);
    for (std::size_t i = 0; name.size() < tunnel_name_length; ++i) {
        assert(i < digest.size());
        name.push_back(hex[digest[i] >> 4]);
        name.push_back(hex[digest[i] & 0x0f]);
    }
    return name;
}

}  // namespace vexor::server

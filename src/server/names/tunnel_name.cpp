// Tunnel names from SHA-256 digests of tokens.
#include "server/names/tunnel_name.hpp"

#include <cassert>

namespace vexor::server {

std::string tunnel_name(const token_digest& digest, std::size_t length) {
    assert(length <= 2 * digest.size());
    std::string name = hex_of(digest);
    name.resize(length);
    return name;
}

}  // namespace vexor::server

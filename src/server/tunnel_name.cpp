// Tunnel names from SHA-256 digests of tokens.
#include "server/tunnel_name.hpp"

#include "server/tenants/token_digest.hpp"

namespace vexor::server {

std::string tunnel_name(std::string_view canonical_token) {
    std::string name = tenants::to_hex(tenants::digest_of_token(canonical_token));
    name.resize(tunnel_name_length);
    return name;
}

}  // namespace vexor::server

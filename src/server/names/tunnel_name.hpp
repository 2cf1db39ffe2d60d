// Tunnel names: derived from the client's token, so a client keeps its public URL across
// reconnects while its token never appears in a URL, a page or a log. A tunnel also remembers its
// token's whole digest: a name is held by one token, never by another that shares its digits.
#pragma once

#include "server/names/token_digest.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vexor::server {

/// Hex digits in a tunnel name by default: forging a token whose name is another's costs some
/// 2^80 SHA-256 evaluations.
inline constexpr std::size_t default_name_length = 20;

/// The fewest and the most digits --name-length accepts. 12 are the names of earlier releases,
/// which cost a forger some 2^48 evaluations; builds for the test suite accept fewer, so that its
/// tests can forge a colliding token.
#ifdef VEXOR_TEST_BUILD
inline constexpr std::size_t least_name_length = 1;
#else
inline constexpr std::size_t least_name_length = 12;
#endif
inline constexpr std::size_t largest_name_length = 32;

/// The tunnel name for a token with `digest`: the first `length` digits of its lowercase hex
/// (at most 64).
std::string tunnel_name(const token_digest& digest, std::size_t length);

}  // namespace vexor::server

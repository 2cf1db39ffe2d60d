// Tunnel names: derived from the client's token, so a client keeps its public URL across
// reconnects while its token never appears in a URL, a page or a log.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexor::server {

/// Hex digits in a tunnel name.
inline constexpr std::size_t tunnel_name_length = 12;

/// The tunnel name for a canonical token (lowercase hyphenated): the first tunnel_name_length
/// digits of the lowercase hex SHA-256 of its text.
std::string tunnel_name(std::string_view canonical_token);

}  // namespace vexor::server

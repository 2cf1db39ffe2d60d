// Where a node's Redis lives: the --redis URL taken apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexor::server {

/// A Redis server reached over TCP (`host`, `port`) or a Unix socket (`unix_path`).
struct redis_address {
    std::string host;
    std::uint16_t port = 6379;
    std::string unix_path;  // set: a Unix socket, and host is empty
    std::string password;   // empty: no AUTH
    unsigned database = 0;
    bool operator==(const redis_address&) const = default;
};

/// Parses "redis://[:password@]host[:port][/db]" or "unix:/path/to/socket"; nothing for any
/// other text. A password may be percent-encoded.
std::optional<redis_address> parse_redis_url(std::string_view url);

/// The address for messages: the URL without its password.
std::string describe(const redis_address& address);

}  // namespace vexor::server

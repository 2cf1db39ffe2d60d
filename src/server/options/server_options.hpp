// The server's command line: where it listens, how public URLs look, and its limits.
#pragma once

#include "common/command_line.hpp"
#include "protocol/limits.hpp"
#include "server/inspector/inspect_options.hpp"
#include "server/names/tunnel_name.hpp"
#include "server/options/redis_address.hpp"
#include "server/tenants/edge_options.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexor::server {

/// The program's version line, as --version prints it.
std::string version_line();

/// Default and largest --max-body: the largest body whose message a client accepts.
inline constexpr std::uint64_t default_max_body = protocol::largest_body;
inline constexpr std::uint64_t largest_max_body = default_max_body;

/// Default, least and most --max-buffered: bytes of bodies held in memory at once, server-wide.
inline constexpr std::uint64_t default_max_buffered = std::uint64_t{1} << 30;
inline constexpr std::uint64_t least_max_buffered = std::uint64_t{1} << 20;
inline constexpr std::uint64_t largest_max_buffered = std::uint64_t{1} << 62;

/// Default and most --min-body-rate, in bytes per second.
inline constexpr std::uint64_t default_min_body_rate = 1024;
inline constexpr std::uint64_t largest_min_body_rate = std::uint64_t{1} << 30;

/// Largest visitor request head (request line and header fields).
inline constexpr std::uint32_t max_request_head = protocol::max_request_head;

/// A tunnel that has answered none of this many pings in a row is dropped.
inline constexpr int max_unanswered_pings = 3;

/// Largest --threads.
inline constexpr unsigned max_threads = 1024;

/// An address and port to listen on; `host` is an IP address without brackets.
struct listen_address {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const listen_address&) const = default;
};

/// Everything the command line sets.
struct server_options {
    listen_address listen{"127.0.0.1", 8080};
    std::string domain = "localhost";  // lower case
    std::string public_scheme;         // "http" or "https"
    std::uint16_t public_port = 0;
    std::string tls_cert;  // both empty, or both set
    std::string tls_key;
    std::string allow_tokens;  // empty: every valid token may open a tunnel
    std::uint64_t max_body = default_max_body;
    std::uint64_t max_buffered = default_max_buffered;  // across all tunnels and visitors
    std::uint64_t max_buffered_per_address = 0;  // of request bodies, per visitor; 0: no limit
    std::uint64_t min_body_rate = default_min_body_rate;  // bytes/s once a body's grace is over
    std::size_t name_length = default_name_length;       // hex digits of tunnel names
    std::chrono::seconds request_timeout{60};
    bool rewrite_host = false;
    std::chrono::seconds hello_timeout{10};   // for the client_hello of a new tunnel client
    std::chrono::seconds head_timeout{30};    // for a visitor's request head, and body progress
    std::chrono::seconds idle_timeout{75};    // for an idle keep-alive visitor connection
    std::chrono::seconds ping_interval{30};   // between pings to each tunnel client
    std::chrono::seconds probe_timeout{5};    // for the pong of a tunnel whose token reconnects
    unsigned threads = 0;                     // worker threads; 0: available_cpus()
    bool metrics = false;                     // GET /metrics on the public port too
    tenants::edge_options edge;               // --tenants, --proxy-protocol, --trusted-proxy
    inspector::inspect_settings inspect;      // --inspect and its bounds

    // A node of a cluster: set together, or none of them.
    std::optional<redis_address> redis;           // the registry
    std::string node_id;                          // this node's name in the registry
    std::optional<listen_address> internal_listen;  // where other nodes reach this one
    std::string advertise;                        // "host:port" other nodes connect to; empty:
                                                  // the internal listener's own address
    std::string cluster_secret_file;              // holds the secret nodes show each other

    bool serves_tls() const { return !tls_cert.empty(); }
    bool clustered() const { return redis.has_value(); }
};

/// "ADDR:PORT" for `address`, with an IPv6 address in brackets.
std::string describe(const listen_address& address);

/// True when `id` may name a node: 1 to 64 letters, digits, '.', '-' and '_'.
bool valid_node_id(std::string_view id);

/// "ADDR:PORT" with an IPv4 address or a bracketed IPv6 one ("[::1]:8080"); nothing otherwise.
std::optional<listen_address> parse_listen_address(std::string_view text);

/// Parses the arguments that follow the program name; help, version and usage errors come back
/// as a cli_exit (usage errors with status 2), among them a TLS listener with http public URLs.
std::variant<server_options, cli_exit> parse_server_args(const std::vector<std::string>& args);

}  // namespace vexor::server

// What the server says by itself: small HTML pages and the health report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexor::server {

/// `text` with &, <, >, " and ' written as HTML character references.
std::string html_escape(std::string_view text);

/// The server's home page: what it is and the command that connects a client to it.
std::string index_page(std::string_view client_server_url);

/// The page for a tunnel name that has no connected client.
std::string unknown_tunnel_page(std::string_view name);

/// A page for an error status of the server's own making, with one sentence of `detail`.
std::string error_page(unsigned status, std::string_view detail);

/// Counts for the health report.
struct health {
    std::size_t tunnels = 0;
    std::size_t websockets = 0;
    std::size_t requests_in_flight = 0;
    std::uint64_t buffered_bytes = 0;  // of bodies held in memory
    std::uint64_t max_buffered_bytes = 0;
    std::string node;           // a node of a cluster: its id
    std::optional<bool> redis;  // a node of a cluster: whether it reaches Redis
};

/// The JSON health report: version, the counts and the memory held for bodies; on a node of a
/// cluster, also the node's id and whether it reaches Redis.
std::string health_json(const health& counts);

}  // namespace vexor::server

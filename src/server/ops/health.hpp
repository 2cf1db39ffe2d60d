// The health report: what a balancer's health check and an operator read at /healthz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vexor::server {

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

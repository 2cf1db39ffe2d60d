// The server's counters, and their Prometheus text exposition.
#pragma once

#include "server/tenants/tunnel_guard.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexor::server {

/// Upper bounds, in seconds, of the request duration histogram's buckets (then +Inf).
inline constexpr std::array<double, 12> duration_bounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                        0.1,   0.25,   0.5,   1.0,  2.5,   10.0};

/// Counters that every thread adds to; relaxed atomics, read only for the exposition.
struct server_metrics {
    std::array<std::atomic<std::uint64_t>, 5> requests_by_class{};  // 1xx to 5xx
    std::atomic<std::uint64_t> relayed_bytes{0};                   // reply bodies to visitors
    std::array<std::atomic<std::uint64_t>, duration_bounds.size() + 1> duration_buckets{};
    std::atomic<std::uint64_t> duration_micros{0};
    std::atomic<std::uint64_t> cross_node_relays{0};  // visitors sent on to another node
    std::atomic<std::int64_t> visitors{0};            // open visitor connections
    std::array<std::atomic<std::uint64_t>, 5> refusals{};  // by tenants::refusal_reason

    /// Counts one request that the tenants file's policy refused.
    void count_refusal(tenants::refusal_reason reason) {
        refusals.at(static_cast<std::size_t>(reason)).fetch_add(1, std::memory_order_relaxed);
    }

    /// Counts one relayed request that ended with `status` after `elapsed`, with `bytes` of body.
    void observe(unsigned status, std::uint64_t bytes, std::chrono::steady_clock::duration elapsed);
};

/// What the exposition reads off the rest of the server.
struct metrics_gauges {
    std::size_t tunnels = 0;
    std::size_t websockets = 0;
    std::optional<bool> redis_up;  // nothing on a single node
    double redis_round_trip = 0.0;  // seconds
};

/// The metrics in Prometheus's text format, version 0.0.4.
std::string prometheus_text(const server_metrics& metrics, const metrics_gauges& gauges);

/// The Content-Type of prometheus_text.
inline constexpr std::string_view prometheus_type = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vexor::server

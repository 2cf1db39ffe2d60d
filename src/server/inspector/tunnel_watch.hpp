// What the inspector keeps of one connected tunnel: its ring, and the counts the operator's list
// shows.
#pragma once

#include "server/inspector/api_json.hpp"
#include "server/inspector/credential_mask.hpp"
#include "server/inspector/tunnel_ring.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vexor::server::inspector {

/// One tunnel connection as the inspector sees it; made when the tunnel registers (with
/// --inspect on) and held by the tunnel. The counts are bumped by whichever thread serves an
/// exchange, so they are atomics read without order.
struct tunnel_watch {
    std::shared_ptr<tunnel_ring> ring;  // never null; outlives the connection (ring_table)
    std::chrono::system_clock::time_point connected_since = std::chrono::system_clock::now();
    std::string client_address;
    basic_credentials credentials = basic_credentials::kept;
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> bytes_in{0};
    std::atomic<std::uint64_t> bytes_out{0};
    std::atomic<std::uint64_t> in_flight{0};
    std::atomic<std::uint64_t> websockets{0};

    /// The operator's line for this tunnel.
    tunnel_summary summary() const {
        constexpr auto relaxed = std::memory_order_relaxed;
        return {ring->name(),          connected_since,         client_address,
                requests.load(relaxed), bytes_in.load(relaxed), bytes_out.load(relaxed),
                in_flight.load(relaxed), websockets.load(relaxed)};
    }
};

}  // namespace vexor::server::inspector

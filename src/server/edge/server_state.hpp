// What every connection of a running server shares: what its tunnels share, and what visitor
// connections add (the shares of the budget per address, TLS, the counters and the metrics).
#pragma once

#include "server/budget/address_budget.hpp"
#include "server/budget/body_budget.hpp"
#include "server/ops/health.hpp"
#include "server/ops/metrics.hpp"
#include "server/tunnel/tunnel_shared.hpp"

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace vexor::server {

static_assert(largest_max_buffered <= body_budget::largest_limit);

/// The state of one running server.
struct server_state : tunnel_shared {
    /// The state for `opts`, with a budget of opts.max_buffered (and shares of it per address
    /// when opts.max_buffered_per_address is set) and nothing else yet.
    explicit server_state(server_options opts)
        : tunnel_shared(std::move(opts)),
          address_shares(options.max_buffered_per_address == 0
                             ? nullptr
                             : std::make_shared<address_budget>(
                                   options.max_buffered_per_address)) {}

    std::shared_ptr<address_budget> address_shares; // null: no limit per visitor address
    std::shared_ptr<boost::asio::ssl::context> tls; // null: plain HTTP
    std::atomic<std::size_t> requests_in_flight{0};
    server_metrics metrics;

    /// The counts of the health report.
    health counts() const {
        health out;
        out.tunnels = tunnels.size();
        out.websockets = websockets.load();
        out.requests_in_flight = requests_in_flight.load();
        out.buffered_bytes = budget->used();
        out.max_buffered_bytes = budget->limit();
        if (cluster) {
            out.node = cluster->settings().node_id;
            out.redis = cluster->reachable();
        }
        return out;
    }

    /// The gauges of the metrics.
    metrics_gauges gauges() const {
        metrics_gauges out;
        out.tunnels = tunnels.size();
        out.websockets = websockets.load();
        if (cluster) {
            out.redis_up = cluster->reachable();
            out.redis_round_trip = cluster->last_round_trip();
        }
        return out;
    }
};

}  // namespace vexor::server

// The record step of the request pipeline: one value describing an exchange with a tunnel, and
// what the server keeps of it (the access line and the metrics).
#pragma once

#include "server/ops/metrics.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vexor::server {

/// Where an exchange went.
enum class exchange_path {
    tunnel,             // a visitor's request, to a tunnel this node holds
    relayed_from_node,  // another node's visitor's request, to a tunnel this node holds
    node,               // a visitor's request, relayed to the node that holds its tunnel
};

/// One request and what answered it, as the record step (and any recorder beside it) sees it.
/// The views point into the connection's request and route; they last for the call.
struct exchange_summary {
    exchange_path path = exchange_path::tunnel;
    std::string_view tunnel;  // the tunnel's name
    std::string_view method;
    std::string_view target;       // as the visitor sent it
    std::string_view node;         // path::node: the holding node's internal address
    unsigned status = 0;           // of the reply written to the visitor
    std::uint64_t bytes = 0;       // reply body bytes written to the visitor
    std::string_view own_reason;   // the server answered itself: why; "" when the tunnel did
    std::string_view visitor;      // the visitor's address, as the rules see it
    std::chrono::steady_clock::time_point started;  // the head was read
    std::chrono::steady_clock::time_point ended;    // the reply was written

    /// An exchange of `method` `target` by `path` for `tunnel`, from `visitor`, beginning now.
    static exchange_summary begin(exchange_path path, std::string_view tunnel,
                                  std::string_view method, std::string_view target,
                                  std::string_view node = {}, std::string_view visitor = {}) {
        exchange_summary out;
        out.path = path;
        out.tunnel = tunnel;
        out.method = method;
        out.target = target;
        out.node = node;
        out.visitor = visitor;
        out.started = std::chrono::steady_clock::now();
        return out;
    }
};

/// Writes the access line of `exchange` (queued on `loop`, the caller's executor) and counts it
/// in `metrics`.
void record_exchange(const exchange_summary& exchange, server_metrics& metrics,
                     const boost::asio::any_io_executor& loop);

}  // namespace vexor::server

// How long a visitor may take over a request body: a grace period, then a minimum rate.
#pragma once

#include <chrono>
#include <cstdint>

namespace vexor::server {

/// The deadline of a body that began at `start`: `grace` later, plus a second for every
/// `min_rate` bytes that have come since. A body that keeps up at the rate is never late; one
/// that trickles is late once its grace is spent. With a rate of 0 there is no deadline.
class body_pace {
public:
    using clock_type = std::chrono::steady_clock;

    body_pace(std::uint64_t min_rate, clock_type::duration grace, clock_type::time_point start)
        : min_rate_(min_rate), start_(start + grace) {}

    /// Counts `bytes` more of the body.
    void arrived(std::uint64_t bytes) { bytes_ += bytes; }

    /// By when the next bytes must come; time_point::max() without a minimum rate.
    clock_type::time_point deadline() const;

private:
    std::uint64_t min_rate_;
    clock_type::time_point start_;  // the body's start plus its grace
    std::uint64_t bytes_ = 0;
};

}  // namespace vexor::server

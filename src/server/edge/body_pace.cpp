// The deadline of a request body.
#include "server/edge/body_pace.hpp"

namespace vexor::server {

body_pace::clock_type::time_point body_pace::deadline() const {
    // This return also keeps a zero rate out of the division below.
    if (min_rate_ == 0) return clock_type::time_point::max();
    // Floating-point seconds keep the fraction: 1500 bytes at a rate of 1000 earn 1.5 s, not 1.
    const std::chrono::duration<double> earned(static_cast<double>(bytes_) /
                                               static_cast<double>(min_rate_));
    return start_ + std::chrono::duration_cast<clock_type::duration>(earned);
}

}  // namespace vexor::server

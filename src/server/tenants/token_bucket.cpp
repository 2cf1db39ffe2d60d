// Token buckets refilled on demand from the time passed since the last call.
#include "server/tenants/token_bucket.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace vexor::server::tenants {

double token_bucket::level(const rate_limit& limit, clock_time now) const {
    assert(limit.burst >= 1);
    const double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0;
    return std::min(limit.burst, tokens_ + elapsed * limit.per_second);
}

std::optional<std::chrono::seconds> token_bucket::wait(const rate_limit& limit,
                                                       clock_time now) const {
    if (!limit.limits()) return std::nullopt;
    const double tokens = level(limit, now);
    if (tokens >= 1) return std::nullopt;
    // Less a rounding error, so that 5.0000000001 seconds is 5, not 6.
    const double seconds = std::ceil((1 - tokens) / limit.per_second - 1e-9);
    return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(seconds)));
}

std::optional<std::chrono::seconds> token_bucket::take(const rate_limit& limit, clock_time now) {
    if (!limit.limits()) return std::nullopt;
    if (auto later = wait(limit, now)) return later;
    tokens_ = level(limit, now) - 1;
    last_ = std::max(last_, now);
    return std::nullopt;
}

}  // namespace vexor::server::tenants

// Token buckets: a rate with a burst, on a clock the caller reads.
#pragma once

#include <chrono>
#include <limits>
#include <optional>

namespace vexor::server::tenants {

using clock_time = std::chrono::steady_clock::time_point;

/// `per_second` tokens a second, at most `burst` (at least 1) saved up; a rate of 0 limits nothing.
struct rate_limit {
    double per_second = 0;
    double burst = 1;

    bool limits() const { return per_second > 0; }
    bool operator==(const rate_limit&) const = default;
};

/// One bucket. It keeps no limit of its own: each call names the one in force, so a changed
/// limit applies from the next call on. A new bucket is full. Not for concurrent use.
class token_bucket {
public:
    /// Takes a token if one is there at `now`: nothing when it did, else the whole seconds (at
    /// least 1) until one will be. A limit of no rate always takes. A clock that goes back counts
    /// as no time passed.
    std::optional<std::chrono::seconds> take(const rate_limit& limit, clock_time now);

    /// Nothing when take would succeed at `now`, else what it would answer; changes nothing.
    std::optional<std::chrono::seconds> wait(const rate_limit& limit, clock_time now) const;

private:
    // The tokens there at `now`.
    double level(const rate_limit& limit, clock_time now) const;

    double tokens_ = std::numeric_limits<double>::infinity();  // as of last_; capped when read
    clock_time last_{};
};

}  // namespace vexor::server::tenants

// Limiting login attempts per visitor address: a token bucket per address that each failed
// attempt drains, refilled with time (kept as the time at which the bucket is full again).
#pragma once

#include "server/inspector/session_store.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vexor::server::inspector {

/// The bounds of login attempts.
struct login_limits {
    std::size_t burst = 10;          // failures allowed at once
    std::chrono::seconds refill{6};  // one more allowed after each of these
    std::size_t addresses = 4096;    // addresses remembered at once
};

/// Failed logins per address; safe to use from any thread (each call holds a short lock).
/// The login handler asks retry_after() before it checks a token, and reports a wrong one with
/// failed(); a right one costs nothing.
class login_limiter {
public:
    explicit login_limiter(login_limits limits = {},
                           clock_function clock = std::chrono::steady_clock::now);

    /// Whole seconds until `address` may try again (for Retry-After), or nothing when it may
    /// try now.
    std::optional<std::chrono::seconds> retry_after(std::string_view address);

    /// A failed attempt from `address`.
    void failed(std::string_view address);

private:
    using time_point = std::chrono::steady_clock::time_point;
    void make_room(time_point now);

    const login_limits limits_;
    const clock_function clock_;
    std::mutex mutex_;  // guards buckets_
    std::unordered_map<std::string, time_point> full_at_;  // by address
};

}  // namespace vexor::server::inspector

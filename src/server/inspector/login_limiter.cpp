// Token buckets by address; an address without one, or whose bucket is full again, may try.
#include "server/inspector/login_limiter.hpp"

#include <algorithm>

namespace vexor::server::inspector {

login_limiter::login_limiter(login_limits limits, clock_function clock)
    : limits_(limits), clock_(std::move(clock)) {}

std::optional<std::chrono::seconds> login_limiter::retry_after(std::string_view address) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    const auto at = full_at_.find(std::string(address));
    if (at == full_at_.end()) return std::nullopt;
    // One attempt is left while the bucket lacks at most burst - 1 tokens.
    const auto lacking = at->second - now;
    const auto allowed = limits_.refill * static_cast<long>(limits_.burst - 1);
    if (lacking <= allowed) return std::nullopt;
    return std::chrono::ceil<std::chrono::seconds>(lacking - allowed);
}

void login_limiter::failed(std::string_view address) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    auto at = full_at_.find(std::string(address));
    if (at == full_at_.end()) {
        if (full_at_.size() >= limits_.addresses) make_room(now);
        at = full_at_.emplace(std::string(address), now).first;
    }
    at->second = std::max(at->second, now) + limits_.refill;
}

// Forgets the addresses whose buckets are full again, which is what not knowing them means;
// failing that, the one closest to full, so that many addresses cannot wash out one's record.
void login_limiter::make_room(time_point now) {
    std::erase_if(full_at_, [now](const auto& entry) { return entry.second <= now; });
    if (full_at_.size() < limits_.addresses) return;
    full_at_.erase(std::min_element(full_at_.begin(), full_at_.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
    }));
}

}  // namespace vexor::server::inspector

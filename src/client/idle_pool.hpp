// Idle keep-alive connections waiting for reuse, newest first, each usable for a limited idle time.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace vexor::client {

/// A stack of idle items stamped with the time they became idle. Not synchronised: the owner
/// guards it. No cap on the number of items.
template <class T, class Clock = std::chrono::steady_clock>
class idle_pool {
public:
    using time_point = typename Clock::time_point;
    using duration = typename Clock::duration;

    /// A pool whose items are dropped once idle for longer than `max_idle`.
    explicit idle_pool(duration max_idle) : max_idle_(max_idle) {}

    /// Adds `item`, idle since `now`; items idle too long are dropped on the way.
    void put(T item, time_point now) {
        drop_expired(now);
        items_.push_back(entry{std::move(item), now});
    }

    /// The most recently idle item that has been idle no longer than max_idle at `now`.
    std::optional<T> take(time_point now) {
        drop_expired(now);
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.back().item));
        items_.pop_back();
        return item;
    }

    /// Number of items held.
    std::size_t size() const noexcept { return items_.size(); }

private:
    struct entry {
        T item;
        time_point since;
    };

    // Items are kept in the order they became idle, so the expired ones are at the front.
    void drop_expired(time_point now) {
        while (!items_.empty() && now - items_.front().since > max_idle_) items_.pop_front();
    }

    duration max_idle_;
    std::deque<entry> items_;
};

}  // namespace vexor::client

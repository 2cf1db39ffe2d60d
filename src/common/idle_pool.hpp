// Idle keep-alive connections waiting for reuse, newest first, each usable for a limited idle
// time, at most so many at once: the client's pool of connections to the local application and
// each thread's pools of connections to other nodes.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

namespace vexor {

/// A stack of idle items stamped with the time they became idle. Not synchronised: the owner
/// guards it.
template <class T, class Clock = std::chrono::steady_clock>
class idle_pool {
public:
    using time_point = typename Clock::time_point;
    using duration = typename Clock::duration;

    /// No cap on the number of items.
    static constexpr std::size_t uncapped = std::numeric_limits<std::size_t>::max();

    /// A pool whose items are dropped once idle for longer than `max_idle`, holding at most
    /// `cap` of them.
    explicit idle_pool(duration max_idle, std::size_t cap = uncapped)
        : max_idle_(max_idle), cap_(cap) {}

    /// Adds `item`, idle since `now`, unless the pool holds `cap` items already (then `item` is
    /// dropped); items idle too long are dropped first.
    void put(T item, time_point now) {
        drop_expired(now);
        if (items_.size() < cap_) items_.push_back(entry{std::move(item), now});
    }

    /// The most recently idle item that has been idle no longer than max_idle at `now`.
    std::optional<T> take(time_point now) {
        drop_expired(now);
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.back().item));
        items_.pop_back();
        return item;
    }

    /// Drops every item for which `dead(item)` is true, keeping the others in their order and
    /// with their idle times.
    template <class Predicate>
    void drop_if(Predicate dead) {
        std::erase_if(items_, [&dead](entry& e) { return dead(e.item); });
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
    std::size_t cap_;
    std::deque<entry> items_;
};

}  // namespace vexor

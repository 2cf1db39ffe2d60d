// The body budget: a lock-free count of held bytes, and a locked list of waiting takes that
// giving back serves.
#include "server/budget/body_budget.hpp"

#include "common/asio_aliases.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <utility>

namespace vexor::server {

// A take waiting for bytes. Its coroutine owns it and sleeps on `timer` until the deadline; being
// served sets `served` and cancels the timer from the waiter's own executor, since a timer may
// only be touched by the thread that runs it.
struct body_budget::waiter {
    waiter(const asio::any_io_executor& executor, std::uint64_t wanted,
           std::chrono::steady_clock::time_point deadline)
        : bytes(wanted), timer(executor, deadline) {}

    const std::uint64_t bytes;
    asio::steady_timer timer;
    bool served = false;  // under the budget's mutex_: the bytes are counted as held, for it
};

budget_hold::budget_hold(budget_hold&& other) noexcept
    : budget_(std::move(other.budget_)), size_(std::exchange(other.size_, 0)) {}

budget_hold& budget_hold::operator=(budget_hold&& other) noexcept {
    if (this != &other) {
        reset();
        budget_ = std::move(other.budget_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

budget_hold::~budget_hold() { reset(); }

bool budget_hold::try_grow(std::size_t more) {
    if (more == 0) return true;
    if (!budget_ || !budget_->reserve(more)) return false;
    size_ += more;
    return true;
}

void budget_hold::reset() {
    if (budget_ && size_ > 0) budget_->give_back(size_);
    budget_.reset();
    size_ = 0;
}

body_budget::body_budget(std::uint64_t limit) : limit_(limit) {
    assert(limit <= largest_limit);
}

body_budget::~body_budget() {
    assert(waiters_.empty());
    assert(state_.load() == 0);
}

std::optional<budget_hold> body_budget::try_take(std::size_t bytes) {
    if (!reserve(bytes)) return std::nullopt;
    return budget_hold(shared_from_this(), bytes);
}

bool body_budget::try_cover(budget_hold& hold, std::size_t bytes) {
    if (bytes <= hold.size()) return true;
    if (!hold.budget_) {
        auto taken = try_take(bytes);
        if (!taken) return false;
        hold = std::move(*taken);
        return true;
    }
    assert(hold.budget_.get() == this);
    return hold.try_grow(bytes - hold.size());
}

bool body_budget::reserve(std::uint64_t bytes) {
    if (bytes > limit_) return false;
    std::uint64_t state = state_.load(std::memory_order_relaxed);
    do {
        if ((state & ~waiting_flag) > limit_ - bytes) return false;
    } while (!state_.compare_exchange_weak(state, state + bytes, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
    return true;
}

void body_budget::give_back(std::uint64_t bytes) {
    std::uint64_t state = state_.load(std::memory_order_relaxed);
    do {
        assert((state & ~waiting_flag) >= bytes);
        if (state & waiting_flag) {
            std::lock_guard lock(mutex_);
            serve_waiters(bytes);
            return;
        }
    } while (!state_.compare_exchange_weak(state, state - bytes, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
}

void body_budget::serve_waiters(std::uint64_t freed) {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        waiter& entry = **it;
        if (entry.bytes <= freed) {
            freed -= entry.bytes;  // handed over: still held, by the waiter now
        } else if (reserve(entry.bytes - freed)) {
            freed = 0;
        } else {
            ++it;
            continue;
        }
        entry.served = true;
        // The waiter's coroutine owns the entry and may be gone by the time this runs.
        asio::post(entry.timer.get_executor(), [weak = std::weak_ptr<waiter>(*it)] {
            if (auto served = weak.lock()) served->timer.cancel();
        });
        it = waiters_.erase(it);
    }
    // The flag goes in the same step as the bytes, so a give-back that still sees it takes the
    // lock and finds an empty list rather than skipping a waiter.
    std::uint64_t state = state_.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
        assert((state & ~waiting_flag) >= freed);
        next = state - freed;
        if (waiters_.empty()) next &= ~waiting_flag;
    } while (!state_.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
}

void body_budget::withdraw(const std::shared_ptr<waiter>& entry,
                           std::list<std::shared_ptr<waiter>>::iterator at) {
    if (entry->served) {
        serve_waiters(entry->bytes);
        return;
    }
    waiters_.erase(at);
    if (waiters_.empty()) state_.fetch_and(~waiting_flag, std::memory_order_acq_rel);
}

asio::awaitable<std::optional<budget_hold>> body_budget::take(
    std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
    if (auto hold = try_take(bytes)) co_return hold;
    if (bytes > limit_) co_return std::nullopt;

    auto self = shared_from_this();
    auto entry = std::make_shared<waiter>(co_await asio::this_coro::executor, bytes, deadline);
    std::list<std::shared_ptr<waiter>>::iterator at;
    bool reserved = false;
    {
        std::lock_guard lock(mutex_);
        // Raising the flag and finding the bytes are one step: whatever was given back before
        // shows in `state`, whatever is given back after sees the flag and serves this waiter.
        std::uint64_t state = state_.load(std::memory_order_relaxed);
        std::uint64_t next;
        do {
            reserved = (state & ~waiting_flag) <= limit_ - bytes;
            next = reserved ? state + bytes : state | waiting_flag;
        } while (!state_.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
        if (!reserved) at = waiters_.insert(waiters_.end(), entry);
    }
    if (reserved) co_return budget_hold(std::move(self), bytes);

    // Withdraws the take however the wait ends, the coroutine's destruction included, unless it
    // leaves with its hold.
    struct withdrawal {
        body_budget& budget;
        const std::shared_ptr<waiter>& entry;
        std::list<std::shared_ptr<waiter>>::iterator at;
        bool kept = false;
        ~withdrawal() {
            if (kept) return;
            std::lock_guard lock(budget.mutex_);
            budget.withdraw(entry, at);
        }
    } guard{*this, entry, at};

    // Ends by the deadline, by being served (the timer's cancellation) or by the coroutine's own
    // cancellation; only `served` tells which.
    co_await entry->timer.async_wait(use_tuple);
    {
        std::lock_guard lock(mutex_);
        guard.kept = entry->served;
    }
    if (!guard.kept) co_return std::nullopt;
    co_return budget_hold(std::move(self), bytes);
}

}  // namespace vexor::server

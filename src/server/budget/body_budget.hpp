// One server-wide allowance of memory for request and reply bodies in flight, shared by every
// visitor and tunnel on every thread, and the holds that take bytes from it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace vexor::server {

class body_budget;

/// Bytes taken from a body_budget, given back when the hold is destroyed or reset. A hold keeps
/// its budget alive, so it may outlive every other owner of the budget. Not for concurrent use:
/// one hold belongs to one thread at a time.
class budget_hold {
public:
    /// Holds nothing and belongs to no budget.
    budget_hold() = default;
    budget_hold(budget_hold&& other) noexcept;
    /// Gives back what this hold had, then takes over `other`'s bytes.
    budget_hold& operator=(budget_hold&& other) noexcept;
    budget_hold(const budget_hold&) = delete;
    budget_hold& operator=(const budget_hold&) = delete;
    ~budget_hold();

    /// The bytes held.
    std::size_t size() const { return size_; }

    /// Adds `more` bytes if the budget has room for them now, without waiting; false (and the hold
    /// unchanged) otherwise, and always false for a hold that belongs to no budget unless `more`
    /// is 0.
    bool try_grow(std::size_t more);

    /// Gives every byte back; the hold then holds nothing and belongs to no budget.
    void reset();

private:
    friend class body_budget;
    budget_hold(std::shared_ptr<body_budget> budget, std::size_t bytes)
        : budget_(std::move(budget)), size_(bytes) {}

    std::shared_ptr<body_budget> budget_;
    std::size_t size_ = 0;
};

/// At most limit() bytes held at once across all threads. Made with std::make_shared: holds and
/// waiting takes keep it alive.
///
/// Non-waiting takes (try_take, budget_hold::try_grow) succeed whenever the bytes are free at that
/// moment. Waiting takes are served first-fit in arrival order: bytes given back go to the
/// longest-waiting take that they fit, then to the next that the rest fits, and so on; a take too
/// big for what is free does not hold back smaller ones behind it, so a small take is never
/// stuck behind a big one. A big take can thus be overtaken for as long as smaller ones keep
/// arriving; its deadline bounds the wait.
class body_budget : public std::enable_shared_from_this<body_budget> {
public:
    /// The largest limit a budget accepts.
    static constexpr std::uint64_t largest_limit = std::uint64_t{1} << 62;

    /// A budget of `limit` bytes, none of them held; `limit` is at most largest_limit.
    explicit body_budget(std::uint64_t limit);
    body_budget(const body_budget&) = delete;
    body_budget& operator=(const body_budget&) = delete;
    /// Nothing is held or waiting by then: both keep the budget alive.
    ~body_budget();

    /// The most bytes held at once.
    std::uint64_t limit() const { return limit_; }

    /// Bytes held now, never more than limit(); from any thread.
    std::uint64_t used() const { return state_.load(std::memory_order_relaxed) & ~waiting_flag; }

    /// A hold of `bytes` if they are free now; nothing otherwise. Never waits; from any thread.
    std::optional<budget_hold> try_take(std::size_t bytes);

    /// Grows `hold` (one of this budget's, or one that holds nothing) to cover `bytes` if the
    /// bytes it lacks are free now; false, and `hold` unchanged, otherwise. Never waits; for a
    /// body that takes its share as it arrives.
    bool try_cover(budget_hold& hold, std::size_t bytes);

    /// A hold of `bytes` once they are free, or nothing if they are not free by `deadline`, or if
    /// the take is cancelled, or at once if `bytes` is more than limit(). The calling coroutine's
    /// executor must run one handler at a time (an io_context run by one thread, or a strand).
    /// Destroying the suspended coroutine (its io_context going away) withdraws the take and
    /// gives back any bytes already set aside for it.
    boost::asio::awaitable<std::optional<budget_hold>> take(
        std::size_t bytes, std::chrono::steady_clock::time_point deadline);

private:
    friend class budget_hold;
    struct waiter;

    // Set in state_ while some take waits, so that giving back takes the lock and serves it.
    static constexpr std::uint64_t waiting_flag = std::uint64_t{1} << 63;

    // Adds `bytes` to what is held if they fit, without waiting.
    bool reserve(std::uint64_t bytes);
    // Gives back `bytes`, serving waiting takes first if any.
    void give_back(std::uint64_t bytes);
    // Hands `freed` bytes, still counted as held, and whatever else is free to the waiting takes
    // that fit, then gives back the rest. Called with mutex_ held.
    void serve_waiters(std::uint64_t freed);
    // Withdraws a take that no longer waits: gives back its bytes if it was served, otherwise
    // takes it off the list. Called with mutex_ held.
    void withdraw(const std::shared_ptr<waiter>& entry,
                  std::list<std::shared_ptr<waiter>>::iterator at);

    const std::uint64_t limit_;
    // Bytes held, plus waiting_flag while waiters_ is not empty. Changes to the flag happen with
    // mutex_ held; the count changes lock-free, by compare-and-swap.
    std::atomic<std::uint64_t> state_{0};
    std::mutex mutex_;
    std::list<std::shared_ptr<waiter>> waiters_;  // in arrival order
};

}  // namespace vexor::server

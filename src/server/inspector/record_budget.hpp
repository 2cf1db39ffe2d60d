// The bytes every tunnel's records may hold together (--inspect-memory): one atomic count that
// the rings charge and release with no lock, and the list of rings from which a tunnel short of
// its share may take the server's oldest record.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vexor::server::inspector {

class tunnel_ring;

/// A server-wide byte bound shared by the rings of all tunnels; safe to use from any thread.
class record_budget {
public:
    /// A budget of `limit` bytes, none of them used.
    explicit record_budget(std::uint64_t limit) : limit_(limit) {}

    record_budget(const record_budget&) = delete;
    record_budget& operator=(const record_budget&) = delete;

    /// Takes `bytes` when the total stays within the limit; false, and nothing taken, otherwise.
    bool try_charge(std::uint64_t bytes) {
        std::uint64_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }

    /// Gives back `bytes` taken by try_charge.
    void release(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

    /// Bytes taken now.
    std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

    /// The bound.
    std::uint64_t limit() const { return limit_; }

    /// A ring's fair share of the bound: the limit divided among the rings that use it.
    std::uint64_t share() const {
        return limit_ / std::max<std::size_t>(1, rings_count_.load(std::memory_order_relaxed));
    }

    /// For tunnel_ring's constructor and destructor: the rings that charge this budget.
    void enlist(tunnel_ring* ring);
    void delist(tunnel_ring* ring);

    /// For a ring below its share when the bound is reached: evicts the oldest record of the ring
    /// over its share whose oldest record is the oldest, other than `asking`, skipping rings
    /// busy at the moment. False when none could give one. Takes this budget's lock and then the
    /// chosen ring's, with try_lock, so that it never waits for a ring while holding its own.
    bool reclaim(const tunnel_ring* asking);

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
    std::atomic<std::size_t> rings_count_{0};
    std::mutex mutex_;  // guards rings_; taken when rings come and go, and by reclaim
    std::vector<tunnel_ring*> rings_;
};

}  // namespace vexor::server::inspector

// The policy set in force, replaced whole on reload, and the views through which each thread
// reads it for the price of one atomic load per request.
#pragma once

#include "server/tenants/policy.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vexor::server::tenants {

/// Where the set in force is published; from any thread.
class policy_source {
public:
    /// A source with `initial` (not null) in force.
    explicit policy_source(std::shared_ptr<const policy_set> initial);

    /// Puts `set` (not null) in force: every view sees it at its next look, and the set it
    /// replaces is freed once no view or check holds it.
    void publish(std::shared_ptr<const policy_set> set);

    /// The set in force; takes a lock.
    std::shared_ptr<const policy_set> current() const;

    /// The generation of the set in force: one atomic load.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const policy_set> set_;
    std::atomic<std::uint64_t> generation_;
};

/// One owner's copy of the set in force (a tunnel's, or a thread's), refreshed when another is
/// published. Not for concurrent use.
class policy_view {
public:
    /// A view of `source`, which outlives it.
    explicit policy_view(const policy_source& source)
        : source_(source), set_(source.current()) {}

    /// The set in force: one atomic load, and the lock only after a publish. The reference
    /// stays valid until the next call; copy it to keep the set across a suspension.
    const std::shared_ptr<const policy_set>& get() {
        if (source_.generation() != set_->generation) set_ = source_.current();
        return set_;
    }

private:
    const policy_source& source_;
    std::shared_ptr<const policy_set> set_;
};

}  // namespace vexor::server::tenants

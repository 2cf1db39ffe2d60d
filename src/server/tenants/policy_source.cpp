// Publishing policy sets.
#include "server/tenants/policy_source.hpp"

#include <cassert>

namespace vexor::server::tenants {

policy_source::policy_source(std::shared_ptr<const policy_set> initial)
    : set_(std::move(initial)), generation_(set_->generation) {
    assert(set_);
}

void policy_source::publish(std::shared_ptr<const policy_set> set) {
    assert(set);
    // Declared first so that the old set, perhaps large, is freed after the lock is let go.
    std::shared_ptr<const policy_set> replaced;
    std::lock_guard lock(mutex_);
    replaced = std::exchange(set_, std::move(set));
    generation_.store(set_->generation, std::memory_order_release);
}

std::shared_ptr<const policy_set> policy_source::current() const {
    std::lock_guard lock(mutex_);
    return set_;
}

}  // namespace vexor::server::tenants

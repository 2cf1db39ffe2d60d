// Shares of the body budget per visitor address.
#include "server/budget/address_budget.hpp"

#include <cassert>
#include <utility>

namespace vexor::server {

// Counts held bytes per address in one mutex-guarded map and refuses growth past the limit.
// try_cover charges only the bytes a hold lacks and ties an unattached hold to the budget. reset,
// which destruction and move assignment also run, returns them through give_back. An address whose
// count falls to zero leaves the map.
address_hold::address_hold(address_hold&& other) noexcept
    : budget_(std::move(other.budget_)),
      address_(std::move(other.address_)),
      size_(std::exchange(other.size_, 0)) {}

address_hold& address_hold::operator=(address_hold&& other) noexcept {
    if (this != &other) {
        // Must come before size_ is overwritten, or the old bytes would stay counted against their
        // address.
        reset();
        budget_ = std::move(other.budget_);
        address_ = std::move(other.address_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void address_hold::reset() {
    if (budget_ && size_ > 0) budget_->give_back(address_, size_);
    budget_.reset();
    size_ = 0;
}

bool address_budget::try_cover(address_hold& hold, std::string_view address, std::size_t bytes) {
    if (bytes <= hold.size_) return true;
    assert(!hold.budget_ || hold.budget_.get() == this);
    const std::string& owner = hold.budget_ ? hold.address_ : std::string(address);
    const std::size_t more = bytes - hold.size_;
    {
        std::lock_guard lock(mutex_);
        std::uint64_t& held = held_[owner];
        // Subtracting from the limit avoids overflow in held + more: with a limit of 100 and 70
        // held, 40 more is refused because only 30 remain.
        if (held > limit_ || more > limit_ - held) {
            // The lookup above inserts a zero entry for a new address, so a refusal removes it
            // again.
            if (held == 0) held_.erase(owner);
            return false;
        }
        held += more;
    }
    if (!hold.budget_) {
        hold.budget_ = shared_from_this();
        hold.address_ = owner;
    }
    hold.size_ = bytes;
    return true;
}

std::uint64_t address_budget::used(std::string_view address) const {
    std::lock_guard lock(mutex_);
    const auto found = held_.find(std::string(address));
    return found == held_.end() ? 0 : found->second;
}

void address_budget::give_back(const std::string& address, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    const auto found = held_.find(address);
    assert(found != held_.end() && found->second >= bytes);
    found->second -= bytes;
    if (found->second == 0) held_.erase(found);
}

}  // namespace vexor::server

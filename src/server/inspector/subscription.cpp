// The subscriber's queue: push and take under a short lock, the wake outside it.
#include "server/inspector/subscription.hpp"

#include <utility>

namespace vexor::server::inspector {

subscription::subscription(std::size_t capacity, std::function<void()> wake)
    : capacity_(capacity), wake_(std::move(wake)) {}

subscription::batch subscription::take() {
    batch out;
    std::lock_guard lock(mutex_);
    out.events.assign(std::make_move_iterator(queue_.begin()),
                      std::make_move_iterator(queue_.end()));
    queue_.clear();
    out.lagged = std::exchange(lagged_, false);
    woken_ = false;
    return out;
}

bool subscription::push(ring_event event) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
        lagged_ = true;
    } else {
        queue_.push_back(std::move(event));
    }
    // One wake per take: the reader empties everything at once when it runs.
    return !std::exchange(woken_, true);
}

}  // namespace vexor::server::inspector

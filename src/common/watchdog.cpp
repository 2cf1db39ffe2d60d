// The watchdog's timer: armed at the deadline it last saw, woken early only for an earlier one.
#include "common/watchdog.hpp"

#include <boost/asio/steady_timer.hpp>

#include <utility>

namespace vexor {

struct watchdog::state {
    state(const asio::any_io_executor& executor, clock_type::time_point deadline,
          std::unique_ptr<watchdog::action> expired)
        : timer(executor), deadline(deadline), action(std::move(expired)) {}

    asio::steady_timer timer;
    clock_type::time_point deadline;
    std::unique_ptr<watchdog::action> action;
    bool watching = true;
    bool expired = false;
};

watchdog::watchdog(const asio::any_io_executor& executor, clock_type::time_point deadline,
                   std::unique_ptr<action> expired)
    : state_(std::make_shared<state>(executor, deadline, std::move(expired))) {
    arm(state_);
}

watchdog::~watchdog() {
    state_->watching = false;
    // What the action holds goes now, not when the timer's wait ends.
    state_->action = nullptr;
    state_->timer.cancel();
}

void watchdog::arm(const std::shared_ptr<state>& watched) {
    watched->timer.expires_at(watched->deadline);
    // The wait holds the state: it ends after the watchdog when that goes first.
    watched->timer.async_wait([watched](const error_code&) {
        if (!watched->watching) return;
        if (clock_type::now() < watched->deadline) return arm(watched);
        watched->watching = false;
        watched->expired = true;
        if (auto expired = std::exchange(watched->action, nullptr)) (*expired)();
    });
}

void watchdog::must_progress_by(clock_type::time_point deadline) {
    state_->deadline = deadline;
    // A later deadline is found when the timer wakes; an earlier one wakes it now.
    if (state_->watching && deadline < state_->timer.expiry()) state_->timer.cancel();
}

bool watchdog::expired() const { return state_->expired; }

}  // namespace vexor

// A deadline kept by one timer, for one connection or one wait: the work moves the deadline as it
// makes progress, without touching the timer; the watchdog finds the new deadline when it wakes,
// and once a deadline has passed, it acts.
#pragma once

#include "common/asio_aliases.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <concepts>
#include <memory>
#include <utility>

namespace vexor {

/// Runs an action once the deadline it keeps has passed. Lives on its executor's thread, as do
/// the action and everyone who moves the deadline. Destroying it ends the watch without the
/// action.
class watchdog {
public:
    using clock_type = std::chrono::steady_clock;

    /// Watches `deadline` on `executor`; `expired` (a callable, which may be move-only) runs
    /// there, once, when the deadline has passed.
    template <std::invocable Action>
    watchdog(const asio::any_io_executor& executor, clock_type::time_point deadline,
             Action expired)
        : watchdog(executor, deadline,
                   std::unique_ptr<action>(new action_of<Action>(std::move(expired)))) {}
    ~watchdog();

    watchdog(const watchdog&) = delete;
    watchdog& operator=(const watchdog&) = delete;

    /// The work must make progress by `deadline`, earlier or later than the last one.
    void must_progress_by(clock_type::time_point deadline);

    /// No deadline until the next must_progress_by.
    void relax() { must_progress_by(clock_type::time_point::max()); }

    /// True once the action has run.
    bool expired() const;

private:
    struct action {
        virtual ~action() = default;
        virtual void operator()() = 0;
    };
    template <class Action>
    struct action_of final : action {
        explicit action_of(Action run) : run(std::move(run)) {}
        void operator()() override { run(); }
        Action run;
    };
    struct state;

    watchdog(const asio::any_io_executor& executor, clock_type::time_point deadline,
             std::unique_ptr<action> expired);
    static void arm(const std::shared_ptr<state>& watched);

    std::shared_ptr<state> state_;
};

}  // namespace vexor

// The watchdog: its action once the deadline has passed and not before, a deadline moved later or
// earlier, and nothing left running once it is gone.
#include "common/watchdog.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace vexor {
namespace {

using namespace std::chrono_literals;
using clock_type = watchdog::clock_type;

TEST(Watchdog, ActsOnceTheDeadlineHasPassed) {
    asio::io_context context;
    const auto deadline = clock_type::now() + 20ms;
    std::optional<clock_type::time_point> acted_at;
    int actions = 0;
    watchdog dog(context.get_executor(), deadline, [&] {
        acted_at = clock_type::now();
        ++actions;
    });
    context.run();
    ASSERT_TRUE(acted_at);
    EXPECT_GE(*acted_at, deadline);
    EXPECT_EQ(actions, 1);
    EXPECT_TRUE(dog.expired());
}

TEST(Watchdog, AMovedDeadlineIsTheOneThatCounts) {
    // Later: the first deadline passes without the action.
    {
        asio::io_context context;
        std::optional<clock_type::time_point> acted_at;
        watchdog dog(context.get_executor(), clock_type::now() + 10ms,
                     [&] { acted_at = clock_type::now(); });
        const auto later = clock_type::now() + 60ms;
        dog.must_progress_by(later);
        context.run();
        ASSERT_TRUE(acted_at);
        EXPECT_GE(*acted_at, later);
    }
    // Earlier: the watchdog wakes for it instead of sleeping until the first one.
    {
        asio::io_context context;
        bool acted = false;
        watchdog dog(context.get_executor(), clock_type::now() + 1h, [&] { acted = true; });
        dog.must_progress_by(clock_type::now() + 10ms);
        context.run_for(30s);
        EXPECT_TRUE(acted);
    }
    // Relaxed: no deadline at all until the next one.
    {
        asio::io_context context;
        bool acted = false;
        watchdog dog(context.get_executor(), clock_type::now() + 10ms, [&] { acted = true; });
        dog.relax();
        context.run_for(50ms);
        EXPECT_FALSE(acted);
        dog.must_progress_by(clock_type::now());
        context.run_for(30s);
        EXPECT_TRUE(acted);
    }
}

TEST(Watchdog, OneThatIsGoneNeitherActsNorKeepsItsContextBusy) {
    asio::io_context context;
    bool acted = false;
    std::optional<watchdog> dog;
    dog.emplace(context.get_executor(), clock_type::now() + 1h, [&] { acted = true; });
    dog.reset();
    // Without the watch ended, this would wait for the hour.
    context.run();
    EXPECT_FALSE(acted);
}

}  // namespace
}  // namespace vexor

// Two pumps side by side: whichever ends first, by returning or by throwing, ends the other once,
// and the pair is done only when both are.
#include "common/pumps.hpp"

#include "common/one_shot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexor {
namespace {

// A pump that runs until told to stop.
asio::awaitable<void> until_stopped(one_shot<bool>& stop, std::vector<std::string>& events,
                                    std::string name) {
    co_await stop.wait();
    events.push_back(name + " ended");
}

// A pump that ends at once, returning or throwing.
asio::awaitable<void> ends_at_once(bool throws, std::vector<std::string>& events) {
    events.push_back("first ended");
    if (throws) throw std::runtime_error("pump failure");
    co_return;
}

TEST(RunPumps, TheFirstToEndEndsTheOtherOnceAndBothAreAwaited) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "the first throws" : "the first returns");
        asio::io_context context(1);
        one_shot<bool> stop(context.get_executor());
        std::vector<std::string> events;
        bool done = false;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                pump first{ends_at_once(throws, events), "first failed: "};
                pump second{until_stopped(stop, events, "second"), "second failed: "};
                std::function<void()> end_other = [&] {
                    events.push_back("other told to end");
                    stop.set(true);
                };
                co_await run_pumps(context.get_executor(), std::move(first), std::move(second),
                                   std::move(end_other));
                events.push_back("both ended");
            },
            [&done](std::exception_ptr failure) {
                done = true;
                if (failure) std::rethrow_exception(failure);
            });
        context.run();
        EXPECT_TRUE(done);
        EXPECT_EQ(events, (std::vector<std::string>{"first ended", "other told to end",
                                                    "second ended", "both ended"}));
    }
}

}  // namespace
}  // namespace vexor

// Reaching an owner's thread: work runs at once when already there, is posted from elsewhere, and
// an awaited task runs on the owner's thread while its awaiter resumes on its own.
#include "common/run_on.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <thread>

namespace vexor {
namespace {

TEST(RunOn, WorkRunsAtOnceOnItsThreadAndIsPostedFromAnyOther) {
    asio::io_context context(1);
    bool ran = false;
    // From a thread that does not run the context: posted, to run when the context does.
    run_on(context.get_executor(), [&ran] { ran = true; });
    EXPECT_FALSE(ran);
    context.run();
    EXPECT_TRUE(ran);

    // From the context's own thread: at once, before anything posted earlier.
    context.restart();
    bool posted_first = false;
    bool ran_at_once = false;
    asio::post(context, [&] {
        asio::post(context, [&posted_first] { posted_first = true; });
        run_on(context.get_executor(), [&] { ran_at_once = !posted_first; });
    });
    context.run();
    EXPECT_TRUE(ran_at_once);
}

TEST(RunOn, AnAwaitedTaskRunsOnItsOwnersThreadAndTheAwaiterResumesOnItsOwn) {
    asio::io_context owner(1);
    asio::io_context caller(1);
    auto keep = asio::make_work_guard(owner);
    std::thread owner_thread([&owner] { owner.run(); });

    bool task_on_owner = false;
    bool resumed_on_caller = false;
    int result = 0;
    bool failure_arrived = false;
    bool in_place = false;
    asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<void> {
            const auto there = owner.get_executor();
            result = co_await run_on(there, [&]() -> asio::awaitable<int> {
                task_on_owner = running_on(there);
                co_return 42;
            }());
            resumed_on_caller = running_on(caller.get_executor());
            try {
                co_await run_on(there, []() -> asio::awaitable<void> {
                    throw std::runtime_error("from the owner");
                    co_return;
                }());
            } catch (const std::runtime_error&) {
                failure_arrived = true;
            }
            // Already on the task's thread: the task runs in place, ahead of what was posted.
            bool posted_ran = false;
            asio::post(caller, [&posted_ran] { posted_ran = true; });
            co_await run_on(caller.get_executor(), [&]() -> asio::awaitable<void> {
                in_place = !posted_ran;
                co_return;
            }());
        },
        [](std::exception_ptr failure) {
            if (failure) std::rethrow_exception(failure);
        });
    caller.run();
    keep.reset();
    owner_thread.join();

    EXPECT_EQ(result, 42);
    EXPECT_TRUE(task_on_owner);
    EXPECT_TRUE(resumed_on_caller);
    EXPECT_TRUE(failure_arrived);
    EXPECT_TRUE(in_place);
}

}  // namespace
}  // namespace vexor

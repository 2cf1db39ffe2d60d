// The body budget: what holds count, refusals at the limit, waiters served on their own threads,
// deadlines, and holds and waits that outlive their budget or their io_context.
#include "server/budget/body_budget.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vexor::server {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// Far enough that no test reaches it unless a wake-up is lost.
steady_clock::time_point far_deadline() { return steady_clock::now() + std::chrono::minutes(1); }

void rethrow(std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
}

// A take started on a context; `done` once it has finished, with its hold if it got one.
struct pending_take {
    bool done = false;
    std::optional<budget_hold> hold;
};

void start_take(asio::io_context& ctx, const std::shared_ptr<body_budget>& budget,
                std::size_t bytes, steady_clock::time_point deadline, pending_take& out) {
    asio::co_spawn(
        ctx,
        [budget, bytes, deadline, &out]() -> asio::awaitable<void> {
            out.hold = co_await budget->take(bytes, deadline);
            out.done = true;
        },
        rethrow);
}

TEST(BodyBudget, HoldsCountTheirBytesUntilTheyEnd) {
    auto budget = std::make_shared<body_budget>(100);
    EXPECT_EQ(budget->limit(), 100u);
    auto first = budget->try_take(30);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 30u);
    EXPECT_TRUE(first->try_grow(20));
    EXPECT_EQ(first->size(), 50u);
    auto second = budget->try_take(50);
    ASSERT_TRUE(second);
    EXPECT_EQ(budget->used(), 100u);

    // Moving a hold moves its bytes; they are counted once.
    budget_hold moved = std::move(*first);
    EXPECT_EQ(first->size(), 0u);
    EXPECT_EQ(moved.size(), 50u);
    EXPECT_EQ(budget->used(), 100u);
    first.reset();
    EXPECT_EQ(budget->used(), 100u);

    // Assigning over a hold gives back what it had.
    moved = std::move(*second);
    EXPECT_EQ(budget->used(), 50u);
    moved.reset();
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_FALSE(moved.try_grow(1));  // reset: it belongs to no budget any more

    budget_hold none;
    EXPECT_EQ(none.size(), 0u);
    EXPECT_TRUE(none.try_grow(0));
    EXPECT_FALSE(none.try_grow(1));
}

TEST(BodyBudget, TakesAndGrowthBeyondTheLimitAreRefused) {
    struct row {
        std::size_t held;
        std::size_t asked;
        bool fits;
    };
    const row rows[] = {
        {0, 100, true},
        {0, 101, false},
        {60, 40, true},
        {60, 41, false},
        {100, 0, true},
        {100, 1, false},
        {1, std::numeric_limits<std::size_t>::max(), false},
    };
    for (const auto& r : rows) {
        auto budget = std::make_shared<body_budget>(100);
        auto held = budget->try_take(r.held);
        ASSERT_TRUE(held);
        auto taken = budget->try_take(r.asked);
        EXPECT_EQ(taken.has_value(), r.fits) << r.held << " + " << r.asked;
        EXPECT_EQ(budget->used(), r.held + (r.fits ? r.asked : 0));
        taken.reset();

        EXPECT_EQ(held->try_grow(r.asked), r.fits) << r.held << " + " << r.asked;
        EXPECT_EQ(held->size(), r.held + (r.fits ? r.asked : 0));
        EXPECT_EQ(budget->used(), held->size());
    }
}

TEST(BodyBudget, CoveringGrowsAHoldAsABodyArrivesStartingFromNothing) {
    auto budget = std::make_shared<body_budget>(100);
    budget_hold hold;
    EXPECT_TRUE(budget->try_cover(hold, 0));
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_TRUE(budget->try_cover(hold, 30));  // an empty hold joins the budget
    EXPECT_EQ(hold.size(), 30u);
    EXPECT_TRUE(budget->try_cover(hold, 20));  // already covered: nothing changes
    EXPECT_EQ(hold.size(), 30u);
    EXPECT_TRUE(budget->try_cover(hold, 90));
    EXPECT_EQ(budget->used(), 90u);
    EXPECT_FALSE(budget->try_cover(hold, 101));  // past the limit: unchanged
    EXPECT_EQ(hold.size(), 90u);
    auto other = budget->try_take(10);
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(budget->try_cover(hold, 91));  // no room left
    EXPECT_EQ(budget->used(), 100u);
    hold.reset();
    EXPECT_EQ(budget->used(), 10u);
}

TEST(BodyBudget, ATakeLargerThanTheLimitFailsAtOnce) {
    asio::io_context ctx;
    auto budget = std::make_shared<body_budget>(100);
    pending_take take;
    start_take(ctx, budget, 101, far_deadline(), take);
    ctx.poll();  // ends only what is ready: a take that waited would still be pending
    EXPECT_TRUE(take.done);
    EXPECT_FALSE(take.hold);
    EXPECT_EQ(budget->used(), 0u);
}

TEST(BodyBudget, AWaiterGetsItsBytesWhenAnotherHoldEnds) {
    asio::io_context ctx;
    auto budget = std::make_shared<body_budget>(100);
    auto full = budget->try_take(100);
    pending_take take;
    start_take(ctx, budget, 60, far_deadline(), take);
    ctx.poll();
    ASSERT_FALSE(take.done);

    full.reset();
    ctx.run();
    ASSERT_TRUE(take.done);
    ASSERT_TRUE(take.hold);
    EXPECT_EQ(take.hold->size(), 60u);
    EXPECT_EQ(budget->used(), 60u);
    take.hold.reset();
    EXPECT_EQ(budget->used(), 0u);
}

TEST(BodyBudget, WaitersAreServedFirstFitInArrivalOrder) {
    asio::io_context ctx;
    auto budget = std::make_shared<body_budget>(100);
    auto first_half = budget->try_take(50);
    auto second_half = budget->try_take(50);
    pending_take big, small, smaller;
    start_take(ctx, budget, 80, far_deadline(), big);
    start_take(ctx, budget, 30, far_deadline(), small);
    start_take(ctx, budget, 20, far_deadline(), smaller);
    ctx.poll();
    ASSERT_FALSE(big.done || small.done || smaller.done);

    // 50 free: the big take does not fit and does not hold back the two behind it.
    first_half.reset();
    ctx.poll();
    EXPECT_FALSE(big.done);
    ASSERT_TRUE(small.done && small.hold);
    ASSERT_TRUE(smaller.done && smaller.hold);
    EXPECT_EQ(budget->used(), 100u);

    // 50 free again: still too few for it, and a take that does not wait may have them.
    second_half.reset();
    ctx.poll();
    EXPECT_FALSE(big.done);
    EXPECT_EQ(budget->used(), 50u);
    EXPECT_TRUE(budget->try_take(50));

    // 80 free: now it fits.
    small.hold.reset();
    ctx.poll();
    ASSERT_TRUE(big.done && big.hold);
    EXPECT_EQ(big.hold->size(), 80u);
    EXPECT_EQ(budget->used(), 100u);
}

TEST(BodyBudget, AWaiterGivesUpAtItsDeadline) {
    asio::io_context ctx;
    auto budget = std::make_shared<body_budget>(100);
    auto full = budget->try_take(100);
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(20);
    pending_take take;
    start_take(ctx, budget, 1, deadline, take);
    ctx.run();
    ASSERT_TRUE(take.done);
    EXPECT_FALSE(take.hold);
    EXPECT_GE(steady_clock::now(), deadline);
    EXPECT_EQ(budget->used(), 100u);

    // It no longer waits: nothing is set aside for it when bytes come back.
    full.reset();
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_TRUE(budget->try_take(100));
}

TEST(BodyBudget, ACancelledTakeIsWithdrawn) {
    asio::io_context ctx;
    auto budget = std::make_shared<body_budget>(100);
    auto full = budget->try_take(100);
    asio::cancellation_signal cancel;
    bool done = false;
    std::optional<budget_hold> got;
    auto finish = [&](std::exception_ptr error, std::optional<budget_hold> hold) {
        rethrow(error);
        got = std::move(hold);
        done = true;
    };
    asio::co_spawn(ctx, budget->take(10, far_deadline()),
                   asio::bind_cancellation_slot(cancel.slot(), finish));
    ctx.poll();
    ASSERT_FALSE(done);
    cancel.emit(asio::cancellation_type::terminal);
    ctx.run();
    ASSERT_TRUE(done);
    EXPECT_FALSE(got);
    full.reset();
    EXPECT_EQ(budget->used(), 0u);
}

// 60 + 60 does not fit in 100: the two workers keep handing the bytes to each other, each
// serving the other's waiting take from its own thread.
TEST(BodyBudget, WaitersOnOtherThreadsAreWokenFromTheThreadThatGivesBack) {
    constexpr int rounds = 300;
    auto budget = std::make_shared<body_budget>(100);
    auto full = budget->try_take(100);

    struct worker {
        asio::io_context ctx{1};
        int served = 0;
        bool done = false;
    };
    worker workers[2];
    for (worker& w : workers) {
        asio::co_spawn(
            w.ctx,
            [&budget, &w]() -> asio::awaitable<void> {
                for (int i = 0; i < rounds; ++i) {
                    auto hold = co_await budget->take(60, far_deadline());
                    if (!hold) break;
                    EXPECT_LE(budget->used(), budget->limit());
                    ++w.served;
                }
                w.done = true;
            },
            rethrow);
        w.ctx.poll();
        ASSERT_FALSE(w.done);  // waiting for `full`
    }

    std::vector<std::thread> threads;
    for (worker& w : workers) threads.emplace_back([&w] { w.ctx.run(); });
    full.reset();  // from this thread, to the first worker's
    for (std::thread& thread : threads) thread.join();

    for (const worker& w : workers) {
        EXPECT_TRUE(w.done);
        EXPECT_EQ(w.served, rounds);
    }
    EXPECT_EQ(budget->used(), 0u);
}

TEST(BodyBudget, AHoldKeepsItsBudgetAlive) {
    auto budget = std::make_shared<body_budget>(100);
    const std::weak_ptr<body_budget> watch = budget;
    auto hold = budget->try_take(40);
    ASSERT_TRUE(hold);
    budget.reset();
    ASSERT_FALSE(watch.expired());
    EXPECT_TRUE(hold->try_grow(60));
    EXPECT_FALSE(hold->try_grow(1));
    hold.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(BodyBudget, AWaitEndsWithItsContext) {
    auto budget = std::make_shared<body_budget>(100);
    const std::weak_ptr<body_budget> watch = budget;
    auto full = budget->try_take(100);
    pending_take take;

    // Still waiting when the context goes: the wait is withdrawn, so the bytes that come back
    // afterwards go to no one.
    {
        asio::io_context ctx;
        start_take(ctx, budget, 60, far_deadline(), take);
        ctx.poll();
        ASSERT_FALSE(take.done);
    }
    full.reset();
    EXPECT_EQ(budget->used(), 0u);

    // Served, but the context goes before the waiter resumes: its bytes come back.
    full = budget->try_take(100);
    {
        asio::io_context ctx;
        start_take(ctx, budget, 60, far_deadline(), take);
        ctx.poll();
        ASSERT_FALSE(take.done);
        full.reset();
        EXPECT_EQ(budget->used(), 60u);
    }
    EXPECT_FALSE(take.done);
    EXPECT_EQ(budget->used(), 0u);

    // Nothing kept the waiters' frames, and with them the budget, alive.
    budget.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vexor::server

// The queue under the session: order, closing by the last sender, failing pushes, closers.
#include "common/async_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using vexor::make_queue;

// Receives until the queue ends and returns everything taken, in order.
std::vector<std::string> drain(asio::io_context& ctx, vexor::queue_receiver<std::string>& rx) {
    // The coroutine fills this vector by reference, which is sound because run() below returns
    // only once the coroutine has finished.
    std::vector<std::string> got;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // An empty optional marks the end of the queue, so the loop stops when the queue is
            // closed or its last sender has gone, after the items still queued.
            while (auto item = co_await rx.async_receive(asio::use_awaitable))
                got.push_back(std::move(*item));
        },
        [](std::exception_ptr e) {
            // Rethrowing here carries a coroutine's exception out of run() and into the test;
            // asio::detached would drop it.
            if (e) std::rethrow_exception(e);
        });
    // This blocks until the queue ends, so a caller that keeps a sender alive must close the queue
    // first or the test hangs. The restart afterwards lets the same context be run again.
    ctx.run();
    ctx.restart();
    return got;
}

TEST(AsyncQueue, DeliversInPushOrderAndEndsWhenLastSenderIsGone) {
    asio::io_context ctx;
    auto [tx, rx] = make_queue<std::string>();
    auto second = tx.clone();
    EXPECT_TRUE(tx.push("a"));
    EXPECT_TRUE(second.push("b"));
    EXPECT_TRUE(tx.push("c"));
    // Both senders have to go before the drain: the clone alone would keep the queue open and the
    // consumer waiting.
    tx.reset();
    second.reset();
    EXPECT_EQ(drain(ctx, rx), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(AsyncQueue, WaitingConsumerIsWokenByPushAndByLastRelease) {
    asio::io_context ctx;
    auto [tx, rx] = make_queue<std::string>();
    std::vector<std::string> got;
    bool ended = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await rx.async_receive(asio::use_awaitable))
                got.push_back(std::move(*item));
            ended = true;
        },
        asio::detached);
    ctx.poll();  // the consumer is now parked on the empty queue
    ASSERT_TRUE(got.empty());
    // The sender moves into the thread's closure and is destroyed with it, so by the time join()
    // returns both items are pushed and the last sender is released.
    std::thread producer([&, tx = std::move(tx)]() mutable {
        tx.push("x");
        tx.push("y");
    });
    producer.join();
    // The consumer belongs to this context, so it resumes here and not on the producer's thread.
    // The call returns only because the release of the sender ended the loop.
    ctx.run();
    EXPECT_EQ(got, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(ended);
}

TEST(AsyncQueue, PushFailsOnceReceiverIsGone) {
    auto [tx, rx] = make_queue<std::string>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.push("late"));
    // A default-constructed sender has no queue, and pushing to it is reported as a failure in the
    // same way.
    EXPECT_FALSE(vexor::queue_sender<std::string>{}.push("no queue"));
}

TEST(AsyncQueue, CloseKeepsQueuedItemsAndRefusesNewOnes) {
    asio::io_context ctx;
    auto [tx, rx] = make_queue<std::string>();
    tx.push("kept");
    // Closing comes from the receiver's side and does not wait for the senders: what is queued can
    // still be taken, but pushes fail from here on.
    rx.closer().close();
    EXPECT_FALSE(tx.push("refused"));
    EXPECT_EQ(drain(ctx, rx), std::vector<std::string>{"kept"});  // ends although tx is alive
}

TEST(AsyncQueue, CloseAndDiscardEndsAtOnce) {
    asio::io_context ctx;
    auto [tx, rx] = make_queue<std::string>();
    tx.push("dropped");
    // Unlike close(), this also throws away what is queued, so the consumer sees the end without
    // receiving "dropped".
    rx.closer().close_and_discard();
    EXPECT_TRUE(drain(ctx, rx).empty());
}

TEST(AsyncQueue, ManyProducersOnThreadsLoseNothing) {
    asio::io_context ctx;
    auto [tx, rx] = make_queue<std::string>();
    constexpr int per_thread = 2000;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        // Each thread owns its clone, which dies with the thread's closure. The fourth one to
        // finish ends the queue, provided the original sender is reset as below.
        producers.emplace_back([t, sender = tx.clone()] {
            for (int i = 0; i < per_thread; ++i)
                sender.push(std::to_string(t) + ":" + std::to_string(i));
        });
    }
    tx.reset();
    std::vector<std::string> got;
    // Draining runs alongside the producers, so pushes race with receives and with the consumer's
    // parking. The result is read only after both joins.
    std::thread consumer([&] { got = drain(ctx, rx); });
    for (auto& p : producers) p.join();
    consumer.join();
    ASSERT_EQ(got.size(), 4u * per_thread);
    // Each producer's items keep their relative order.
    std::vector<int> next(4, 0);
    for (const auto& item : got) {
        // An item such as "2:17" gives producer 2 and must carry the number expected next from it,
        // 17. One digit is enough for the producer because there are four. Items of different
        // producers may interleave in any way.
        int t = item[0] - '0';
        EXPECT_EQ(item.substr(2), std::to_string(next[t]++));
    }
}

// Waits on `rx` for ever, holding `token` while it does.
asio::awaitable<void> wait_holding(vexor::queue_receiver<std::string> rx,
                                   [[maybe_unused]] std::shared_ptr<int> token) {
    // The receiver and the token are parameters taken by value, so they live in the coroutine's
    // frame and are released when that frame is destroyed.
    co_await rx.async_receive(asio::use_awaitable);
}

TEST(AsyncQueue, ParkedConsumerIsReleasedWhenItsContextGoesAway) {
    auto [tx, rx] = make_queue<std::string>();  // stays open: nothing will ever arrive
    // A weak pointer observes the token without owning it, so it expires as soon as the parked
    // coroutine is destroyed.
    std::weak_ptr<int> alive;
    {
        asio::io_context ctx;
        auto token = std::make_shared<int>(0);
        alive = token;
        asio::co_spawn(ctx, wait_holding(std::move(rx), std::move(token)), asio::detached);
        // The coroutine has to run up to its wait first; otherwise the test would destroy one that
        // had not started instead of one that is parked.
        ctx.poll();
        ASSERT_FALSE(alive.expired());  // parked, and owned only by the parked consumer
    }
    // Destroying the context destroys the pending wait and the coroutine frame with it. That frees
    // the token and also the receiver, which is why the push below fails although the sender is
    // still alive.
    EXPECT_TRUE(alive.expired());
    EXPECT_FALSE(tx.push("after the end"));
}

}  // namespace

// The one-thread queue: batches per wake-up in push order, the two ways to close, wake-ups that
// never run the consumer inside a push, a waiting consumer dropped with its context, and
// producers that still push while the context shuts down.
#include "common/local_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using queue_type = vexor::local_queue<std::string>;
using batches = std::vector<std::vector<std::string>>;

// What a consumer has taken so far, one entry per wake-up, and whether the queue ended.
struct consumer {
    batches taken;
    bool ended = false;
};

// Takes whole batches from `queue` until it ends.
asio::awaitable<void> consume(queue_type* queue, consumer* into) {
    std::vector<std::string> batch;
    while (co_await queue->wait()) {
        queue->take_all(batch);
        into->taken.push_back(batch);
        batch.clear();
    }
    into->ended = true;
}

void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

// Runs whatever is ready; a consumer waiting on an open queue stays waiting.
void settle(asio::io_context& ctx) {
    ctx.restart();
    ctx.poll();
}

TEST(LocalQueue, EachWakeUpTakesEverythingQueuedInPushOrder) {
    asio::io_context ctx;
    queue_type queue(ctx.get_executor());
    consumer got;
    EXPECT_TRUE(queue.push("queued before the consumer started"));
    asio::co_spawn(ctx, consume(&queue, &got), rethrow);
    settle(ctx);
    EXPECT_EQ(got.taken, (batches{{"queued before the consumer started"}}));

    // Pushes made while the consumer waits reach it together, in one wake-up.
    asio::post(ctx, [&queue] {
        for (const char* item : {"a", "b", "c"}) EXPECT_TRUE(queue.push(item));
    });
    settle(ctx);
    EXPECT_TRUE(queue.push("d"));
    settle(ctx);
    EXPECT_EQ(got.taken, (batches{{"queued before the consumer started"}, {"a", "b", "c"}, {"d"}}));
    EXPECT_FALSE(got.ended);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(LocalQueue, APushNeverRunsTheConsumerInsideIt) {
    asio::io_context ctx;
    queue_type queue(ctx.get_executor());
    consumer got;
    asio::co_spawn(ctx, consume(&queue, &got), rethrow);
    settle(ctx);

    // A producer on the consumer's own thread finishes its work before the consumer runs.
    bool consumer_ran_inside = true;
    asio::post(ctx, [&] {
        queue.push("x");
        queue.close();
        consumer_ran_inside = !got.taken.empty() || got.ended;
    });
    settle(ctx);
    EXPECT_FALSE(consumer_ran_inside);
    EXPECT_EQ(got.taken, (batches{{"x"}}));
    EXPECT_TRUE(got.ended);
}

TEST(LocalQueue, CloseDeliversTheRestThenTheEndWhileCloseAndDiscardEndsAtOnce) {
    struct row {
        const char* name;
        void (queue_type::*close)();
        batches expected;
    };
    const row rows[] = {
        {"close", &queue_type::close, {{"a", "b"}}},
        {"close_and_discard", &queue_type::close_and_discard, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        asio::io_context ctx;
        queue_type queue(ctx.get_executor());
        consumer got;
        asio::co_spawn(ctx, consume(&queue, &got), rethrow);
        settle(ctx);
        asio::post(ctx, [&queue, &r] {
            queue.push("a");
            queue.push("b");
            (queue.*r.close)();
            EXPECT_FALSE(queue.is_open());
            EXPECT_FALSE(queue.push("refused once closed"));
        });
        settle(ctx);
        EXPECT_EQ(got.taken, r.expected);
        EXPECT_TRUE(got.ended);
        EXPECT_EQ(queue.size(), 0u);
    }
}

TEST(LocalQueue, PopTakesTheOldestAndStillWorksAfterClose) {
    asio::io_context ctx;
    queue_type queue(ctx.get_executor());
    EXPECT_EQ(queue.pop(), std::nullopt);
    queue.push("first");
    queue.push("second");
    queue.close();
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.pop(), "first");
    EXPECT_EQ(queue.pop(), "second");
    EXPECT_EQ(queue.pop(), std::nullopt);
}

// Waits on `queue`, which it owns, holding `token` while it does.
asio::awaitable<void> wait_holding(std::shared_ptr<queue_type> queue,
                                   [[maybe_unused]] std::shared_ptr<int> token) {
    co_await queue->wait();
}

TEST(LocalQueue, WaitingConsumerIsDroppedWithItsContext) {
    std::weak_ptr<int> token_alive;
    std::weak_ptr<queue_type> queue_alive;
    {
        asio::io_context ctx;
        auto queue = std::make_shared<queue_type>(ctx.get_executor());
        auto token = std::make_shared<int>(0);
        token_alive = token;
        queue_alive = queue;
        asio::co_spawn(ctx, wait_holding(std::move(queue), std::move(token)), rethrow);
        ctx.poll();
        // Waiting, and owned only by its own wait: nothing but the context can free it.
        ASSERT_FALSE(token_alive.expired());
        ASSERT_FALSE(queue_alive.expired());
    }
    EXPECT_TRUE(token_alive.expired());
    EXPECT_TRUE(queue_alive.expired());
}

// Pushes onto the queue it holds, and closes it, when destroyed: as a bridge's registration does
// when the task that owns it is dropped.
struct pushes_when_destroyed {
    std::shared_ptr<queue_type> queue;
    bool* pushed;

    pushes_when_destroyed(std::shared_ptr<queue_type> queue, bool* pushed)
        : queue(std::move(queue)), pushed(pushed) {}
    pushes_when_destroyed(pushes_when_destroyed&&) noexcept = default;
    ~pushes_when_destroyed() {
        if (!queue) return;  // moved from
        *pushed = queue->push("from a destructor");
        queue->close();
    }
};

asio::awaitable<void> hold(pushes_when_destroyed) { co_return; }

TEST(LocalQueue, ProducersMayPushWhileTheContextShutsDown) {
    bool pushed = false;
    {
        asio::io_context ctx;
        auto queue = std::make_shared<queue_type>(ctx.get_executor());
        asio::co_spawn(ctx, wait_holding(queue, std::make_shared<int>(0)), rethrow);
        ctx.poll();  // the consumer waits
        // Never started: the context drops it after it has dropped the waiting consumer.
        asio::co_spawn(ctx, hold(pushes_when_destroyed(queue, &pushed)), rethrow);
    }
    EXPECT_TRUE(pushed);
}

}  // namespace

// The id-to-sender map: one registration per id, delivery, and the close that releases everyone.
#include "common/sender_map.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vexor {
namespace {

namespace asio = boost::asio;

// Everything `rx` delivers until it ends.
std::vector<int> drain(queue_receiver<int>& rx) {
    asio::io_context ctx;
    std::vector<int> got;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await rx.async_receive(asio::use_awaitable)) got.push_back(*item);
        },
        asio::detached);
    ctx.run();
    return got;
}

TEST(SenderMap, OneSenderPerIdUntilTaken) {
    sender_map<int> map;
    auto [tx, rx] = make_queue<int>();
    auto [other_tx, other_rx] = make_queue<int>();
    EXPECT_TRUE(map.insert("a", std::move(tx)));
    // The refused sender is destroyed, not stored, which is why other_rx later drains to nothing.
    EXPECT_FALSE(map.insert("a", std::move(other_tx)));  // taken: the newcomer is dropped
    EXPECT_TRUE(map.push("a", 1));
    EXPECT_TRUE(map.push("a", 2));
    EXPECT_FALSE(map.push("b", 3));
    EXPECT_EQ(map.size(), 1u);
    auto taken = map.take("a");
    ASSERT_TRUE(taken);
    EXPECT_FALSE(map.take("a"));
    // After the take the map no longer knows "a", so 4 is lost, while 5 still arrives through the
    // sender that was handed out.
    EXPECT_FALSE(map.push("a", 4));
    taken->push(5);
    taken.reset();  // the last sender: the queue ends
    EXPECT_EQ(drain(rx), (std::vector<int>{1, 2, 5}));
    EXPECT_EQ(drain(other_rx), std::vector<int>{});
}

TEST(SenderMap, CloseHandsBackEverySenderAndRefusesLaterOnes) {
    sender_map<int> map;
    auto [a_tx, a_rx] = make_queue<int>();
    auto [b_tx, b_rx] = make_queue<int>();
    map.insert("a", std::move(a_tx));
    map.insert("b", std::move(b_tx));
    // The returned senders live until the loop ends and are then destroyed, which ends both queues
    // after the 9.
    for (auto& sender : map.close()) sender.push(9);
    EXPECT_EQ(map.size(), 0u);
    auto [late_tx, late_rx] = make_queue<int>();
    EXPECT_FALSE(map.insert("c", std::move(late_tx)));
    // The map itself still exists, so these drains finish only because close() left no sender
    // inside it.
    EXPECT_EQ(drain(a_rx), std::vector<int>{9});
    EXPECT_EQ(drain(b_rx), std::vector<int>{9});
    EXPECT_EQ(drain(late_rx), std::vector<int>{});
}

}  // namespace
}  // namespace vexor

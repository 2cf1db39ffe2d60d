// The keep-alive pool: newest first, items idle too long dropped, and its cap.
#include "common/idle_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vexor {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr auto max_idle = 90s;
const auto t0 = clock_type::time_point{} + 1000s;

TEST(IdlePool, NewestFirstAndEmptyAfterwards) {
    idle_pool<int> pool(max_idle);
    pool.put(1, t0);
    pool.put(2, t0 + 1s);
    pool.put(3, t0 + 2s);
    EXPECT_EQ(pool.take(t0 + 3s), 3);
    EXPECT_EQ(pool.take(t0 + 3s), 2);
    EXPECT_EQ(pool.take(t0 + 3s), 1);
    EXPECT_EQ(pool.take(t0 + 3s), std::nullopt);
}

TEST(IdlePool, AnItemIdleLongerThanTheLimitIsNotReused) {
    idle_pool<int> pool(max_idle);
    pool.put(1, t0);
    EXPECT_EQ(pool.take(t0 + 90s), 1);  // exactly the limit: still usable

    pool.put(2, t0);
    pool.put(3, t0 + 50s);
    EXPECT_EQ(pool.take(t0 + 90s + 1ns), 3);  // 2 expired, 3 has been idle for 40 s
    EXPECT_EQ(pool.size(), 0u);

    pool.put(4, t0);
    pool.put(5, t0 + 10s);
    EXPECT_EQ(pool.take(t0 + 200s), std::nullopt);
    EXPECT_EQ(pool.size(), 0u);
}

TEST(IdlePool, NoCapUnlessGivenOne) {
    idle_pool<int> pool(max_idle);
    for (int i = 0; i < 10000; ++i) pool.put(i, t0);
    EXPECT_EQ(pool.size(), 10000u);
}

TEST(IdlePool, AFullPoolKeepsWhatItHasAndExpiredItemsMakeRoom) {
    idle_pool<int> pool(max_idle, 2);
    pool.put(1, t0);
    pool.put(2, t0 + 60s);
    pool.put(3, t0 + 61s);  // full: dropped
    EXPECT_EQ(pool.size(), 2u);

    // 1 has expired by now: its place goes to 4.
    pool.put(4, t0 + 91s);
    EXPECT_EQ(pool.take(t0 + 92s), 4);
    EXPECT_EQ(pool.take(t0 + 92s), 2);
    EXPECT_EQ(pool.take(t0 + 92s), std::nullopt);
}

TEST(IdlePool, DroppedItemsLeaveTheOthersInOrderWithTheirIdleTimes) {
    idle_pool<int> pool(max_idle);
    for (int i = 1; i <= 5; ++i) pool.put(i, t0 + std::chrono::seconds(i));
    pool.drop_if([](int i) { return i % 2 == 0; });
    EXPECT_EQ(pool.size(), 3u);
    // 1 became idle at t0 + 1 s: expired at t0 + 92 s, while 3 and 5 are not.
    EXPECT_EQ(pool.take(t0 + 92s), 5);
    EXPECT_EQ(pool.take(t0 + 92s), 3);
    EXPECT_EQ(pool.take(t0 + 92s), std::nullopt);
}

}  // namespace
}  // namespace vexor

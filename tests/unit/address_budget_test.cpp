// Shares of the body budget per visitor address: each address within its limit, the others
// unaffected, bytes given back when holds end.
#include "server/budget/address_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace vexor::server {
namespace {

TEST(AddressBudget, EachAddressHoldsAtMostItsShare) {
    auto shares = std::make_shared<address_budget>(100);
    address_hold first;
    address_hold second;
    address_hold other;
    EXPECT_TRUE(shares->try_cover(first, "203.0.113.1", 60));
    EXPECT_TRUE(shares->try_cover(first, "203.0.113.1", 60));  // covered already
    EXPECT_FALSE(shares->try_cover(second, "203.0.113.1", 41));
    EXPECT_EQ(second.size(), 0u);
    EXPECT_TRUE(shares->try_cover(second, "203.0.113.1", 40));
    EXPECT_FALSE(shares->try_cover(first, "203.0.113.1", 61));
    EXPECT_EQ(first.size(), 60u);
    // Another address has a share of its own.
    EXPECT_TRUE(shares->try_cover(other, "2001:db8::1", 100));
    EXPECT_EQ(shares->used("203.0.113.1"), 100u);

    // Given back when a hold ends, and with a move only once.
    address_hold moved(std::move(first));
    EXPECT_EQ(first.size(), 0u);
    first.reset();
    EXPECT_EQ(shares->used("203.0.113.1"), 100u);
    moved.reset();
    EXPECT_EQ(shares->used("203.0.113.1"), 40u);
    EXPECT_TRUE(shares->try_cover(second, "203.0.113.1", 100));
    second = address_hold();
    other.reset();
    EXPECT_EQ(shares->used("203.0.113.1"), 0u);
    EXPECT_EQ(shares->used("2001:db8::1"), 0u);
}

TEST(AddressBudget, AHoldOutlivesItsBudgetsOtherOwners) {
    address_hold hold;
    {
        auto shares = std::make_shared<address_budget>(10);
        ASSERT_TRUE(shares->try_cover(hold, "203.0.113.1", 10));
    }
    hold.reset();  // gives back to a budget only the hold still keeps alive
    EXPECT_EQ(hold.size(), 0u);
}

}  // namespace
}  // namespace vexor::server

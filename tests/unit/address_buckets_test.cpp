// Buckets per visitor address: each address on its own, and a table that stays within its bound.
#include "server/tenants/address_buckets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexor::server::tenants {
namespace {

using std::chrono::seconds;

const clock_time start = clock_time{} + std::chrono::hours(1);
const rate_limit one_a_second{1, 1};

peer_address peer(const std::string& text) {
    return to_peer_address(boost::asio::ip::make_address(text));
}

TEST(AddressBuckets, EachAddressHasItsOwnBucket) {
    address_buckets table;
    EXPECT_EQ(table.take(peer("192.0.2.1"), one_a_second, start), std::nullopt);
    EXPECT_EQ(table.take(peer("192.0.2.1"), one_a_second, start), seconds(1));
    EXPECT_EQ(table.take(peer("::ffff:192.0.2.1"), one_a_second, start), seconds(1));
    EXPECT_EQ(table.take(peer("192.0.2.2"), one_a_second, start), std::nullopt);
    EXPECT_EQ(table.take(peer("2001:db8::1"), one_a_second, start), std::nullopt);
    EXPECT_EQ(table.size(), 3u);
    // Looking does not take, and an address never seen is not added.
    EXPECT_EQ(table.wait(peer("192.0.2.1"), one_a_second, start), seconds(1));
    EXPECT_EQ(table.wait(peer("192.0.2.9"), one_a_second, start), std::nullopt);
    EXPECT_EQ(table.size(), 3u);
    // No rate: nothing to remember.
    EXPECT_EQ(table.take(peer("192.0.2.9"), rate_limit{}, start), std::nullopt);
    EXPECT_EQ(table.size(), 3u);
}

TEST(AddressBuckets, PastItsCapacityTheLeastRecentlySeenIsForgotten) {
    address_buckets table(3);
    for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
        EXPECT_EQ(table.take(peer(address), one_a_second, start), std::nullopt);
    }
    // .1 is seen again, so .2 is now the least recent and makes room for .4.
    EXPECT_EQ(table.take(peer("192.0.2.1"), one_a_second, start), seconds(1));
    EXPECT_EQ(table.take(peer("192.0.2.4"), one_a_second, start), std::nullopt);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.wait(peer("192.0.2.1"), one_a_second, start), seconds(1));
    EXPECT_EQ(table.wait(peer("192.0.2.3"), one_a_second, start), seconds(1));
    EXPECT_EQ(table.wait(peer("192.0.2.2"), one_a_second, start), std::nullopt);  // forgotten
    for (int i = 0; i < 1000; ++i) {
        table.take(peer("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)),
                   one_a_second, start);
    }
    EXPECT_EQ(table.size(), 3u);
}

}  // namespace
}  // namespace vexor::server::tenants

// The supervisor's retry delays.
#include "client/reconnect.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::seconds;

// Each result is fed back in as the next input, so the list shows the whole sequence: 32 would
// double to 64 and becomes 60, which then stays 60.
TEST(NextReconnectDelay, DoublesFromOneSecondUpToAMinuteAndStaysThere) {
    std::vector<long> waits;
    seconds delay{1};
    for (int attempt = 0; attempt < 10; ++attempt) {
        waits.push_back(delay.count());
        delay = vexor::client::next_reconnect_delay(delay);
    }
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60, 60}));
}

TEST(NextReconnectDelay, CapsValuesThatWouldPassAMinute) {
    EXPECT_EQ(vexor::client::next_reconnect_delay(seconds{30}), seconds{60});
    // 30 doubles to exactly 60, while 31 would give 62 and is cut.
    EXPECT_EQ(vexor::client::next_reconnect_delay(seconds{31}), seconds{60});
    EXPECT_EQ(vexor::client::next_reconnect_delay(seconds{60}), seconds{60});
}

}  // namespace

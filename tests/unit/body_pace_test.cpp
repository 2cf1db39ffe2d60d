// A request body's pace: a grace period, then a second more for every min_rate bytes.
#include "server/edge/body_pace.hpp"

#include <gtest/gtest.h>

namespace vexor::server {
namespace {

using namespace std::chrono_literals;

TEST(BodyPace, TheDeadlineMovesOnWithTheBytesAtTheMinimumRate) {
    const auto start = body_pace::clock_type::now();
    body_pace pace(1000, 10s, start);
    EXPECT_EQ(pace.deadline(), start + 10s);
    pace.arrived(1);  // a trickle earns next to nothing
    EXPECT_LT(pace.deadline(), start + 10s + 2ms);
    pace.arrived(2999);
    EXPECT_EQ(pace.deadline(), start + 13s);
    pace.arrived(500);
    EXPECT_EQ(pace.deadline(), start + 13500ms);
}

TEST(BodyPace, WithoutAMinimumRateThereIsNoDeadline) {
    body_pace pace(0, 10s, body_pace::clock_type::now());
    pace.arrived(1);
    EXPECT_EQ(pace.deadline(), body_pace::clock_type::time_point::max());
}

}  // namespace
}  // namespace vexor::server

// Token buckets on an injected clock: the burst, refills, Retry-After, and limits that change.
#include "server/tenants/token_bucket.hpp"

#include <gtest/gtest.h>

namespace vexor::server::tenants {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const clock_time start = clock_time{} + std::chrono::hours(1);

TEST(TokenBucket, ABurstThenTheRate) {
    const rate_limit limit{2, 4};
    token_bucket bucket;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bucket.take(limit, start), std::nullopt) << i;
    EXPECT_EQ(bucket.take(limit, start), seconds(1));
    EXPECT_EQ(bucket.wait(limit, start + milliseconds(499)), seconds(1));
    EXPECT_EQ(bucket.wait(limit, start + milliseconds(500)), std::nullopt);
    EXPECT_EQ(bucket.take(limit, start + milliseconds(500)), std::nullopt);
    EXPECT_EQ(bucket.take(limit, start + milliseconds(500)), seconds(1));
    // A long pause refills to the burst, no further.
    const clock_time later = start + std::chrono::hours(1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bucket.take(limit, later), std::nullopt) << i;
    EXPECT_EQ(bucket.take(limit, later), seconds(1));
}

TEST(TokenBucket, RetryAfterIsTheWholeSecondsUntilAToken) {
    const rate_limit slow{0.25, 1};  // one request every 4 seconds
    token_bucket bucket;
    EXPECT_EQ(bucket.take(slow, start), std::nullopt);
    EXPECT_EQ(bucket.take(slow, start), seconds(4));
    EXPECT_EQ(bucket.take(slow, start + milliseconds(1500)), seconds(3));  // 2.5 s, rounded up
    EXPECT_EQ(bucket.take(slow, start + seconds(4)), std::nullopt);
    const rate_limit fast{1000, 1};
    EXPECT_EQ(bucket.take(fast, start + seconds(4)), seconds(1));  // never less than 1
}

TEST(TokenBucket, NoRateLimitsNothingAndAClockThatGoesBackAddsNothing) {
    token_bucket bucket;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(bucket.take(rate_limit{}, start), std::nullopt);

    const rate_limit limit{1, 1};
    EXPECT_EQ(bucket.take(limit, start), std::nullopt);
    EXPECT_EQ(bucket.take(limit, start - seconds(10)), seconds(1));
    EXPECT_EQ(bucket.take(limit, start + milliseconds(999)), seconds(1));
    EXPECT_EQ(bucket.take(limit, start + seconds(1)), std::nullopt);
}

TEST(TokenBucket, AChangedLimitAppliesToTheNextRequest) {
    token_bucket bucket;
    const rate_limit tight{1, 1};
    EXPECT_EQ(bucket.take(tight, start), std::nullopt);
    EXPECT_EQ(bucket.take(tight, start), seconds(1));
    // Raising the burst does not create tokens out of nothing; raising the rate refills faster.
    const rate_limit wide{10, 100};
    EXPECT_EQ(bucket.take(wide, start), seconds(1));
    EXPECT_EQ(bucket.take(wide, start + milliseconds(100)), std::nullopt);
    // Lowering the burst caps what was saved up.
    EXPECT_EQ(bucket.wait(wide, start + seconds(60)), std::nullopt);
    EXPECT_EQ(bucket.take(tight, start + seconds(60)), std::nullopt);
    EXPECT_EQ(bucket.take(tight, start + seconds(60)), seconds(1));
}

}  // namespace
}  // namespace vexor::server::tenants

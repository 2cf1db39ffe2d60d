// The access log's lines.
#include "server/ops/access_log.hpp"

#include <gtest/gtest.h>

namespace vexor::server {
namespace {

using namespace std::chrono_literals;

// The last three digits, 123, are the milliseconds seen in the expected timestamps, and the whole
// seconds leave 26236 past midnight UTC, which is 07:17:16.
const auto when = std::chrono::system_clock::time_point(1797405436123ms);  // 2026-12-16

TEST(AccessLog, OneLinePerRequest) {
    EXPECT_EQ(log_time(when), "2026-12-16T07:17:16.123Z");
    EXPECT_EQ(access_line(when, {"3f1b66c1c8ae", "GET", "/a?b=1", 200, 1234, 2500us}),
              "2026-12-16T07:17:16.123Z 3f1b66c1c8ae GET /a?b=1 200 1234 2.5ms");
    // The byte count is the largest 64-bit unsigned value, so it must not pass through a signed or
    // narrower type. The duration is rounded to one decimal, not cut: 61234.567 ms becomes
    // 61234.6.
    EXPECT_EQ(access_line(when, {"3f1b66c1c8ae", "DELETE", "/", 599, 18446744073709551615u, 61234567us}),
              "2026-12-16T07:17:16.123Z 3f1b66c1c8ae DELETE / 599 18446744073709551615 61234.6ms");
    // A request relayed to the node that holds its tunnel says where it went.
    EXPECT_EQ(access_line(when, {"3f1b66c1c8ae", "GET", "/", 200, 7, 1ms, "10.0.0.2:7001"}),
              "2026-12-16T07:17:16.123Z 3f1b66c1c8ae GET / 200 7 1.0ms via 10.0.0.2:7001");
    // The visitor's address, when known, comes before.
    EXPECT_EQ(access_line(when, {"myapp", "GET", "/", 403, 0, 100us, "", "2001:db8::7"}),
              "2026-12-16T07:17:16.123Z myapp GET / 403 0 0.1ms 2001:db8::7");
    // The relay node is given before the visitor's address but printed after it, so the order of
    // the initialisers is not the order in the line.
    EXPECT_EQ(access_line(when, {"myapp", "GET", "/", 200, 7, 1ms, "10.0.0.2:7001", "192.0.2.4"}),
              "2026-12-16T07:17:16.123Z myapp GET / 200 7 1.0ms 192.0.2.4 via 10.0.0.2:7001");
}

// The two largest cases are the outermost whole milliseconds that a signed 64-bit count of
// nanoseconds can hold. Times before the epoch round down, so -1 ms falls in the last second of
// 1969 and not in the first of 1970.
TEST(AccessLog, TimesAreUtcWithMillisecondsAcrossTheClocksRange) {
    const struct {
        std::chrono::milliseconds since_epoch;
        std::string_view text;
    } cases[] = {
        {0ms, "1970-01-01T00:00:00.000Z"},
        {-1ms, "1969-12-31T23:59:59.999Z"},
        {1709210096789ms, "2024-02-29T12:34:56.789Z"},
        {951868800000ms, "2000-03-01T00:00:00.000Z"},
        {-9223372036854ms, "1677-09-21T00:12:43.146Z"},
        {9223372036854ms, "2262-04-11T23:47:16.854Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log_time(std::chrono::system_clock::time_point(c.since_epoch)), c.text);
    }
    // Below a millisecond nothing shows, before the epoch as after it.
    EXPECT_EQ(log_time(std::chrono::system_clock::time_point(-1ns)), "1969-12-31T23:59:59.999Z");
    // Timestamps drop what is below a millisecond: 123.999 ms still prints as .123, whereas
    // durations are rounded.
    EXPECT_EQ(log_time(when + 999us), "2026-12-16T07:17:16.123Z");
}

TEST(AccessLog, ControlCharactersFromVisitorsAreEscaped) {
    // A raw line break in the path would start a second line that reads like an entry of its own.
    // The expected text holds a literal backslash, x and two hex digits for each control
    // character.
    EXPECT_EQ(access_line(when, {"abc", "GET", "/x\r\nforged line\x1b[31m", 404, 0, 0us}),
              "2026-12-16T07:17:16.123Z abc GET /x\\x0d\\x0aforged line\\x1b[31m 404 0 0.0ms");
}

TEST(AccessLog, TunnelEvents) {
    EXPECT_EQ(tunnel_line(when, "abc", "connected from 127.0.0.1, local port 3000"),
              "2026-12-16T07:17:16.123Z abc connected from 127.0.0.1, local port 3000");
}

}  // namespace
}  // namespace vexor::server

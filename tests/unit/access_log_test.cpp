// The access log's lines.
#include "server/access_log.hpp"

#include <gtest/gtest.h>

namespace vexor::server {
namespace {

using namespace std::chrono_literals;

const auto when = std::chrono::system_clock::time_point(1797405436123ms);  // 2026-12-16

TEST(AccessLog, OneLinePerRequest) {
    EXPECT_EQ(log_time(when), "2026-12-16T07:17:16.123Z");
    EXPECT_EQ(access_line(when, {"3f1b66c1c8ae", "GET", "/a?b=1", 200, 1234, 2500us}),
              "2026-12-16T07:17:16.123Z 3f1b66c1c8ae GET /a?b=1 200 1234 2.5ms");
}

TEST(AccessLog, ControlCharactersFromVisitorsAreEscaped) {
    EXPECT_EQ(access_line(when, {"abc", "GET", "/x\r\nforged line\x1b[31m", 404, 0, 0us}),
              "2026-12-16T07:17:16.123Z abc GET /x\\x0d\\x0aforged line\\x1b[31m 404 0 0.0ms");
}

TEST(AccessLog, TunnelEvents) {
    EXPECT_EQ(tunnel_line(when, "abc", "connected from 127.0.0.1, local port 3000"),
              "2026-12-16T07:17:16.123Z abc connected from 127.0.0.1, local port 3000");
}

}  // namespace
}  // namespace vexor::server

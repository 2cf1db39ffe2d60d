// The server's own pages and health report.
#include "server/edge/pages.hpp"
#include "server/ops/health.hpp"
#include "server/options/server_options.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace vexor::server {
namespace {

// Builds each page or report as a string and checks its text. Pages are searched for the fragments
// that matter, so their layout may change freely, while the escaping and the health JSON are
// compared exactly.
TEST(Pages, OutsideTextIsEscaped) {
    EXPECT_EQ(html_escape(R"(<a href="x">'&'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    const std::string page = unknown_tunnel_page("<script>");
    EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
    // Finding the escaped form is not enough, as the raw name could still appear elsewhere in the
    // page.
    EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST(Pages, IndexSaysHowToConnect) {
    const std::string page = index_page("ws://localhost:8080");
    EXPECT_NE(page.find("vexor start 3000 --server ws://localhost:8080"), std::string::npos);
}

TEST(Pages, ErrorPagesNameTheirStatus) {
    const std::string page = error_page(504, "The application did not answer in time.");
    EXPECT_NE(page.find("504 Gateway Timeout"), std::string::npos);
    EXPECT_NE(page.find("did not answer in time"), std::string::npos);
}

TEST(Pages, HealthReport) {
    // Takes what follows the first space of version_line(), so the expected JSON keeps up with the
    // build's version.
    const std::string version = version_line().substr(version_line().find(' ') + 1);
    // The exact comparison also fixes the order of the fields.
    EXPECT_EQ(health_json({.tunnels = 2,
                           .websockets = 5,
                           .requests_in_flight = 7,
                           .buffered_bytes = 4096,
                           .max_buffered_bytes = 1073741824,
                           .node = "",  // not a node of a cluster: no node nor redis fields
                           .redis = std::nullopt}),
              R"({"version":")" + version +
                  R"(","tunnels":2,"websockets":5,"requests_in_flight":7,"buffered_bytes":4096,)"
                  R"("max_buffered_bytes":1073741824})");
}

}  // namespace
}  // namespace vexor::server

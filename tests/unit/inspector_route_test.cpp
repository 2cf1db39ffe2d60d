// Which inspector endpoint a request names.
#include "server/inspector/api_route.hpp"
#include "server/inspector/page_files.hpp"
#include "server/inspector/security_headers.hpp"

#include <gtest/gtest.h>

namespace vexor::server::inspector {
namespace {

TEST(InspectorRoute, PathsAndMethods) {
    struct case_ {
        std::string_view method;
        std::string_view target;
        endpoint what;
    };
    // A known path with another method is wrong_method, while a path that names nothing is
    // not_found. An id that is not a number, a slash after the id and a malformed tunnel name in
    // the path all fall under not_found. The same kind of fault in the query is bad_request,
    // because the path itself was recognised.
    const std::vector<case_> cases{
        {"GET", "/inspect", endpoint::add_slash},
        {"GET", "/inspect/", endpoint::page},
        {"HEAD", "/inspect/inspector.js", endpoint::page},
        {"POST", "/inspect/login", endpoint::login},
        {"POST", "/inspect/logout", endpoint::logout},
        {"GET", "/inspect/api/session", endpoint::session},
        {"GET", "/inspect/api/exchanges?limit=20", endpoint::exchanges},
        {"GET", "/inspect/api/exchanges/17", endpoint::exchange},
        {"POST", "/inspect/api/exchanges/17/replay", endpoint::replay},
        {"GET", "/inspect/api/events", endpoint::events},
        {"GET", "/inspect/api/websockets", endpoint::websockets},
        {"GET", "/inspect/api/websockets/3", endpoint::websocket},
        {"GET", "/inspect/api/tunnels", endpoint::tunnels},
        {"DELETE", "/inspect/api/tunnels/abc-1", endpoint::close_tunnel},
        {"GET", "/inspect/login", endpoint::wrong_method},
        {"POST", "/inspect/api/exchanges/17", endpoint::wrong_method},
        {"DELETE", "/inspect/api/exchanges", endpoint::wrong_method},
        {"GET", "/inspect/api/exchanges/x", endpoint::not_found},
        {"GET", "/inspect/api/exchanges/17/", endpoint::not_found},
        {"GET", "/inspect/api/nothing", endpoint::not_found},
        {"GET", "/inspect/api/tunnels/Not_A_Name", endpoint::not_found},
        {"GET", "/inspect/a/b", endpoint::not_found},
        {"GET", "/inspect/api/exchanges?limit=0", endpoint::bad_request},
        {"GET", "/inspect/api/exchanges?limit=x", endpoint::bad_request},
        {"GET", "/inspect/api/events?tunnel=../etc", endpoint::bad_request},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(route_inspect(c.method, c.target).what, c.what) << c.method << ' ' << c.target;
    }
}

TEST(InspectorRoute, WhatThePathAndQuerySay) {
    // The id is read from the middle of the path, between the collection and the action.
    auto route = route_inspect("POST", "/inspect/api/exchanges/17/replay");
    EXPECT_EQ(route.id, 17u);
    // A parameter the route does not know is passed over, and the ones after it are still read.
    route = route_inspect("GET", "/inspect/api/exchanges?x=1&limit=20&tunnel=abc");
    EXPECT_EQ(route.limit, 20u);
    EXPECT_EQ(route.tunnel, "abc");
    // The name in the path wins over the one in the query. Otherwise the DELETE would close a
    // tunnel other than the one it names.
    route = route_inspect("DELETE", "/inspect/api/tunnels/abc-1?tunnel=other");
    EXPECT_EQ(route.tunnel, "abc-1");
    // A wrong method also brings the list of methods the path does take, and HEAD goes wherever
    // GET does here.
    route = route_inspect("PUT", "/inspect/api/session");
    EXPECT_EQ(route.allow, "GET, HEAD");
    // 0 is a whole number but below the least allowed, so it gets the same message as text that is
    // no number would.
    route = route_inspect("GET", "/inspect/api/exchanges?limit=0");
    EXPECT_EQ(route.error, "limit must be a whole number of at least 1.");
    // The full name of the index page is reduced to the empty name, which the bare directory path
    // also gives. The query is no part of the file name.
    EXPECT_EQ(route_inspect("GET", "/inspect/index.html").file, "");
    EXPECT_EQ(route_inspect("GET", "/inspect/?x").file, "");
    EXPECT_EQ(route_inspect("GET", "/inspect/inspector.css").file, "inspector.css");

    EXPECT_TRUE(is_inspect_target("/inspect"));
    EXPECT_TRUE(is_inspect_target("/inspect?x"));
    EXPECT_TRUE(is_inspect_target("/inspect/api/events"));
    // Sharing the first letters is not enough: after /inspect the target must end or go on with a
    // slash or a question mark. Without that rule a tunnel's own /inspector would be taken from
    // it.
    EXPECT_FALSE(is_inspect_target("/inspector"));
    EXPECT_FALSE(is_inspect_target("/"));
}

TEST(InspectorRoute, ThePageIsCompiledInWithItsTypes) {
    const page_file* page = find_page_file("");
    ASSERT_NE(page, nullptr);
    // Compares pointers: both names lead to the same entry, not to two copies of the page.
    EXPECT_EQ(find_page_file("index.html"), page);
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
    // The script has to be a file of its own, since the policy checked below lets a browser run
    // scripts from the same origin but no inline ones.
    EXPECT_NE(page->body.find("<script type=\"module\" src=\"inspector.js\""), std::string_view::npos);
    for (const page_file& file : page_files()) {
        // An empty body would mean that the file's content did not make it into the program.
        EXPECT_FALSE(file.body.empty()) << file.name;
        if (file.name.ends_with(".js")) {
            EXPECT_EQ(file.content_type, "text/javascript; charset=utf-8");
            // Recorded bytes are shown as text only.
            EXPECT_EQ(file.body.find("innerHTML"), std::string_view::npos) << file.name;
            EXPECT_EQ(file.body.find("outerHTML"), std::string_view::npos) << file.name;
            EXPECT_EQ(file.body.find("insertAdjacentHTML"), std::string_view::npos) << file.name;
        }
    }
    ASSERT_NE(find_page_file("inspector.css"), nullptr);
    EXPECT_EQ(find_page_file("inspector.css")->content_type, "text/css; charset=utf-8");
    EXPECT_EQ(find_page_file("missing.js"), nullptr);
    // The text is compared whole because it goes into a response head as it is. Each field, the
    // last one included, ends with CR LF, so more fields can follow directly.
    EXPECT_EQ(security_field_lines(),
              "Content-Security-Policy: default-src 'self'; img-src 'self' blob: data:; "
              "frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\n"
              "Referrer-Policy: no-referrer\r\nCache-Control: no-store\r\n");
}

}  // namespace
}  // namespace vexor::server::inspector

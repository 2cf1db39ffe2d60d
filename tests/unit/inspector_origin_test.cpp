// The Origin check of the inspector's login and replay.
#include "server/inspector/origin_check.hpp"

#include <gtest/gtest.h>

namespace vexor::server::inspector {
namespace {

TEST(InspectorOrigin, ThePublicOrigin) {
    EXPECT_EQ(public_origin("https", "Tunnel.Example.com", 443), "https://tunnel.example.com");
    EXPECT_EQ(public_origin("http", "localhost", 80), "http://localhost");
    EXPECT_EQ(public_origin("http", "localhost", 8080), "http://localhost:8080");
    EXPECT_EQ(public_origin("https", "example.com", 80), "https://example.com:80");
}

TEST(InspectorOrigin, OnlyTheSameOriginPasses) {
    const std::string https = public_origin("https", "tunnel.example.com", 443);
    const std::string http = public_origin("http", "localhost", 8080);
    // The expected origin is held by reference, so it has to be a named string that outlives the
    // table; a temporary would dangle.
    struct case_ {
        std::string_view origin;
        const std::string& expected;
        bool same;
    };
    // Letter case and a spelled-out default port do not matter, but nothing may follow the port or
    // the host: a slash, a bare colon, a longer host name and port 99999 all fail, as do "null"
    // and an empty origin.
    const std::vector<case_> cases{
        {"https://tunnel.example.com", https, true},
        {"HTTPS://Tunnel.Example.COM", https, true},
        {"https://tunnel.example.com:443", https, true},
        {"http://localhost:8080", http, true},
        {"http://tunnel.example.com", https, false},        // another scheme
        {"https://tunnel.example.com:8443", https, false},  // another port
        {"https://abc.tunnel.example.com", https, false},   // a tunnel's own host
        {"https://tunnel.example.com.evil.test", https, false},
        {"https://tunnel.example.com/", https, false},
        {"https://user@tunnel.example.com", https, false},
        {"https://tunnel.example.com:", https, false},
        {"https://tunnel.example.com:99999", https, false},
        {"http://localhost", http, false},
        {"null", https, false},
        {"", https, false},
        {"ws://tunnel.example.com", https, false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_origin(c.origin, c.expected), c.same) << c.origin;

    // The colons inside the brackets belong to the address, so only the one after them starts a
    // port. Without a port the http default of 80 applies, which is not 8080.
    const std::string v6 = public_origin("http", "[::1]", 8080);
    EXPECT_TRUE(same_origin("http://[::1]:8080", v6));
    EXPECT_FALSE(same_origin("http://[::1]", v6));
}

}  // namespace
}  // namespace vexor::server::inspector

// Reading the tunnel URL: transport, host to resolve, port, Host header and request target.
#include "client/tunnel_connection.hpp"

#include "client/client_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vexor::client::client_error;
using vexor::client::tunnel_target;
using transport = tunnel_target::transport;

TEST(ParseTunnelUrl, ReadsTransportHostPortAndTarget) {
    struct Case {
        std::string url;
        tunnel_target expected;
    };
    const Case cases[] = {
        {"wss://localhost/ws", {transport::tls, "localhost", true, "443", "localhost", "/ws"}},
        {"ws://127.0.0.1:9000/ws",
         {transport::plain, "127.0.0.1", false, "9000", "127.0.0.1:9000", "/ws"}},
        {"ws://example.com/ws", {transport::plain, "example.com", true, "80", "example.com", "/ws"}},
        // A trailing slash of the server URL is kept: the path becomes //ws.
        {"ws://127.0.0.1:9000//ws",
         {transport::plain, "127.0.0.1", false, "9000", "127.0.0.1:9000", "//ws"}},
        {"wss://localhost/base/ws",
         {transport::tls, "localhost", true, "443", "localhost", "/base/ws"}},
        // IPv6 literals are resolved without brackets but sent with them in Host.
        {"ws://[::1]:8080/ws", {transport::plain, "::1", false, "8080", "[::1]:8080", "/ws"}},
        // Path and query go out as written, percent-escapes untouched.
        {"ws://h:1/a%20b/ws?x=1/ws",
         {transport::plain, "h", true, "1", "h:1", "/a%20b/ws?x=1/ws"}},
        // A query without a path still gets the root path.
        {"ws://h?k=v/ws", {transport::plain, "h", true, "80", "h", "/?k=v/ws"}},
        // Scheme names are case-insensitive; explicit default ports are honoured as given.
        {"WSS://Example.com:443/ws",
         {transport::tls, "Example.com", true, "443", "Example.com:443", "/ws"}},
        {"ws://h:0/ws", {transport::plain, "h", true, "0", "h:0", "/ws"}},
        {"ws://h:65535/ws", {transport::plain, "h", true, "65535", "h:65535", "/ws"}},
        // Another scheme with an explicit port is only refused once connected.
        {"http://127.0.0.1:8080/ws",
         {transport::unsupported, "127.0.0.1", false, "8080", "127.0.0.1:8080", "/ws"}},
    };
    for (const Case& c : cases) {
        auto parsed = vexor::client::parse_tunnel_url(c.url);
        ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, c.expected) << c.url << " -> host " << parsed->host << ", port "
                                       << parsed->port << ", Host " << parsed->host_header
                                       << ", target " << parsed->target;
    }
}

TEST(ParseTunnelUrl, RefusesUnusableUrlsBeforeAnyNetworkActivity) {
    struct Case {
        std::string url;
        client_error expected;
    };
    const Case cases[] = {
        {"/ws", client_error::invalid_url},  // an empty server URL
        {"localhost:7000/ws", client_error::no_host},  // "localhost" read as the scheme
        {"ws://exa mple.com/ws", client_error::invalid_url},
        {"ws:///ws", client_error::no_host},
        {"ws:/ws", client_error::no_host},
        {"ws://h:65536/ws", client_error::invalid_port},
        {"ws://h:4294967376/ws", client_error::invalid_port},  // would wrap to 80
        {"http://127.0.0.1/ws", client_error::unsupported_scheme},
        {"https://example.com/ws", client_error::unsupported_scheme},
    };
    for (const Case& c : cases) {
        auto parsed = vexor::client::parse_tunnel_url(c.url);
        ASSERT_FALSE(parsed) << c.url << " parsed, host " << parsed->host;
        EXPECT_EQ(parsed.error(), make_error_code(c.expected))
            << c.url << ": " << parsed.error().message();
    }
}

TEST(ClientError, DescribesAnEmptyResolutionAsTheUserSeesIt) {
    EXPECT_EQ(make_error_code(client_error::no_address).message(),
              "could not resolve to any address");
}

}  // namespace

// PROXY protocol headers: HAProxy's own bytes, both versions' rules, and what is not a header.
#include "server/tenants/proxy_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace vexor::server::tenants {
namespace {

namespace ip = boost::asio::ip;

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

proxy_parse from(const char* address, std::uint16_t port, std::size_t length) {
    return proxy_header{ip::tcp::endpoint(ip::make_address(address), port), length};
}

const proxy_parse local_header(std::size_t length) { return proxy_header{std::nullopt, length}; }

const std::string signature = unhex("0d0a0d0a000d0a515549540a");

// What HAProxy 2.6 sent with `server ... send-proxy-v2`, recorded from a client at
// 127.0.0.1:54148 and [::1]:49040; with `proxy-v2-options unique-id` (a TLV of type 5); and for
// a health check (LOCAL).
const std::string haproxy_v4 = unhex("0d0a0d0a000d0a515549540a2111000c7f0000017f000001d384a231");
const std::string haproxy_v6 = unhex(
    "0d0a0d0a000d0a515549540a21210024000000000000000000000000000000010000000000000000000000000000"
    "0001bf90b073");
const std::string haproxy_tlv =
    unhex("0d0a0d0a000d0a515549540a211100157f0000017f000001d41c972d050006616263313233");
const std::string haproxy_check = unhex("0d0a0d0a000d0a515549540a20000000");

TEST(ProxyHeader, HAProxysHeadersGiveTheVisitor) {
    const std::tuple<std::string, proxy_parse> cases[] = {
        {haproxy_v4, from("127.0.0.1", 54148, 28)},
        {haproxy_v6, from("::1", 49040, 52)},
        {haproxy_tlv, from("127.0.0.1", 54300, 37)},
        {haproxy_check, local_header(16)},
        {"PROXY TCP4 203.0.113.7 192.0.2.1 56324 443\r\n", from("203.0.113.7", 56324, 44)},
        {"PROXY TCP6 2001:db8::7 2001:db8::1 0 65535\r\n", from("2001:db8::7", 0, 44)},
        {"PROXY UNKNOWN\r\n", local_header(15)},
        {"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", local_header(35)},
    };
    for (const auto& [bytes, expected] : cases) {
        // The connection's own bytes after the header are not part of it.
        EXPECT_EQ(parse_proxy_header(bytes + "GET / HTTP/1.1\r\n"), expected) << bytes;
        // Every shorter prefix asks for more.
        const auto length = std::get<proxy_header>(expected).length;
        for (std::size_t n = 0; n < length; ++n) {
            ASSERT_EQ(parse_proxy_header(bytes.substr(0, n)), proxy_parse{proxy_need_more{}})
                << bytes << " " << n;
        }
    }
}

TEST(ProxyHeader, VersionTwoFamiliesCommandsAndLimits) {
    const auto v2 = [](std::string_view command_family, std::string block) {
        const auto size = block.size();
        return signature + unhex(command_family) + static_cast<char>(size >> 8) +
               static_cast<char>(size & 0xff) + block;
    };
    const std::string inet(12, '\1');
    const std::tuple<std::string, proxy_parse> cases[] = {
        {v2("2111", inet), from("1.1.1.1", 257, 28)},
        {v2("2111", std::string(11, '\1')), proxy_invalid{}},  // too short for its family
        {v2("2121", inet), proxy_invalid{}},
        {v2("2100", ""), local_header(16)},                     // UNSPEC family
        {v2("2110", inet), local_header(28)},                   // UNSPEC transport
        {v2("2131", std::string(216, 'x')), local_header(232)},  // UNIX sockets
        {v2("2131", std::string(215, 'x')), proxy_invalid{}},
        {v2("2012", inet), local_header(28)},                   // LOCAL: addresses ignored
        {v2("2112", inet), proxy_invalid{}},                    // a datagram transport
        {v2("2141", inet), proxy_invalid{}},                    // no such family
        {v2("2113", inet), proxy_invalid{}},                    // no such transport
        {v2("2211", inet), proxy_invalid{}},                    // no such command
        {v2("1111", inet), proxy_invalid{}},                    // version 1 in binary
        {v2("3111", inet), proxy_invalid{}},
        {v2("2111", inet + std::string(max_proxy_v2_header - 28, 't')),
         from("1.1.1.1", 257, max_proxy_v2_header)},
        {v2("2111", inet + std::string(max_proxy_v2_header - 27, 't')), proxy_invalid{}},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(parse_proxy_header(bytes), expected) << testing::PrintToString(bytes);
    }
    // Too long is known from the length alone, before the rest arrives.
    EXPECT_EQ(parse_proxy_header(signature + unhex("2111ffff")), proxy_parse{proxy_invalid{}});
}

TEST(ProxyHeader, VersionOneRules) {
    for (const std::string& bytes : std::vector<std::string>{
             "PROXY TCP4 203.0.113.7 192.0.2.1 56324 443\n",       // a bare line feed
             "PROXY TCP4 203.0.113.7 192.0.2.1 56324\r\n",
             "PROXY TCP4 203.0.113.7 192.0.2.1 56324 443 \r\n",
             "PROXY TCP4 203.0.113.7 192.0.2.1 56324 443 1\r\n",
             "PROXY TCP4  203.0.113.7 192.0.2.1 56324 443\r\n",
             "PROXY TCP4 2001:db8::7 192.0.2.1 56324 443\r\n",     // the family and address differ
             "PROXY TCP6 203.0.113.7 2001:db8::1 56324 443\r\n",
             "PROXY TCP4 203.0.113.7 192.0.2.1 65536 443\r\n",
             "PROXY TCP4 203.0.113.7 192.0.2.1 -1 443\r\n",
             "PROXY TCP4 203.0.113.7 192.0.2.x 1 443\r\n",
             "PROXY UDP4 203.0.113.7 192.0.2.1 56324 443\r\n",
             "PROXY tcp4 203.0.113.7 192.0.2.1 56324 443\r\n",
             "PROXY \r\n",
             "PROXY UNKNOWN" + std::string(100, ' ') + "\r\n",     // longer than 107 bytes
             "GET / HTTP/1.1\r\n",
             "proxy TCP4 203.0.113.7 192.0.2.1 56324 443\r\n",
             "\r\n\r\nGET",
         }) {
        EXPECT_EQ(parse_proxy_header(bytes), proxy_parse{proxy_invalid{}})
            << testing::PrintToString(bytes);
    }
    // A line of the longest length that has no end yet waits; one byte more cannot be a header.
    const std::string open = "PROXY UNKNOWN" + std::string(max_proxy_v1_header - 14, ' ');
    EXPECT_EQ(parse_proxy_header(open), proxy_parse{proxy_need_more{}});
    EXPECT_EQ(parse_proxy_header(open + "\r"), proxy_parse{proxy_invalid{}});
    EXPECT_EQ(parse_proxy_header(open.substr(0, max_proxy_v1_header - 2) + "\r\n"),
              local_header(max_proxy_v1_header));
}

}  // namespace
}  // namespace vexor::server::tenants

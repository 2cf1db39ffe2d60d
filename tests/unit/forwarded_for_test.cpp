// The visitor behind trusted proxies: X-Forwarded-For walked from the right.
#include "server/tenants/forwarded_for.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace vexor::server::tenants {
namespace {

namespace ip = boost::asio::ip;

TEST(ForwardedFor, ElementForms) {
    const std::tuple<std::string_view, std::string_view> good[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"  203.0.113.7\t", "203.0.113.7"},
        {"203.0.113.7:8080", "203.0.113.7"},
        {"2001:db8::7", "2001:db8::7"},
        {"[2001:db8::7]", "2001:db8::7"},
        {"[2001:db8::7]:443", "2001:db8::7"},
        {"::ffff:203.0.113.7", "::ffff:203.0.113.7"},
    };
    for (const auto& [element, address] : good) {
        EXPECT_EQ(parse_forwarded_element(element), ip::make_address(address)) << element;
    }
    for (const std::string_view element :
         {"", " ", "unknown", "_hidden", "203.0.113", "203.0.113.7:", "203.0.113.7:99999",
          "[2001:db8::7", "[2001:db8::7]443", "[203.0.113.7]", "2001:db8::7:443x",
          "fe80::1%eth0", "203.0.113.7 203.0.113.8", "example.com"}) {
        EXPECT_FALSE(parse_forwarded_element(element)) << element;
    }
}

TEST(ForwardedFor, TheFirstUntrustedAddressFromTheRightIsTheVisitor) {
    const address_ranges trusted({*parse_address_range("10.0.0.0/8"),
                                  *parse_address_range("fd00::/8")});
    using fields = std::vector<std::string_view>;
    const std::tuple<std::string_view, fields, std::string_view> cases[] = {
        // A peer that is no trusted proxy is the visitor, whatever it says.
        {"198.51.100.1", {"203.0.113.7"}, "198.51.100.1"},
        // Through one proxy, and through a chain of them.
        {"10.0.0.2", {"203.0.113.7"}, "203.0.113.7"},
        {"10.0.0.2", {"192.0.2.9, 203.0.113.7, 10.0.0.3"}, "203.0.113.7"},
        {"fd00::2", {"2001:db8::7"}, "2001:db8::7"},
        {"::ffff:10.0.0.2", {"203.0.113.7"}, "203.0.113.7"},
        // Several fields are one list, in order; what the visitor put first is never reached.
        {"10.0.0.2", {"1.1.1.1, 2.2.2.2", "203.0.113.7"}, "203.0.113.7"},
        {"10.0.0.2", {"1.1.1.1", "10.0.0.9, 10.0.0.3"}, "1.1.1.1"},
        // Only proxies: the first of all.
        {"10.0.0.2", {"10.0.0.9, 10.0.0.3"}, "10.0.0.9"},
        // No field: the proxy itself.
        {"10.0.0.2", {}, "10.0.0.2"},
        // Garbage stops the walk: the trusted hop that passed it on is the visitor.
        {"10.0.0.2", {"garbage"}, "10.0.0.2"},
        {"10.0.0.2", {"203.0.113.7, garbage"}, "10.0.0.2"},
        {"10.0.0.2", {"203.0.113.7, garbage, 10.0.0.3"}, "10.0.0.3"},
        // Empty elements are no hops.
        {"10.0.0.2", {"203.0.113.7", ""}, "203.0.113.7"},
        {"10.0.0.2", {"203.0.113.7, ,"}, "203.0.113.7"},
        // Garbage left of the visitor is never read.
        {"10.0.0.2", {"garbage, 203.0.113.7"}, "203.0.113.7"},
        {"10.0.0.2", {"garbage", "203.0.113.7"}, "203.0.113.7"},
    };
    for (const auto& [peer, values, visitor] : cases) {
        EXPECT_EQ(forwarded_visitor(ip::make_address(peer), trusted, values),
                  ip::make_address(visitor))
            << peer << " " << testing::PrintToString(values);
    }
}

}  // namespace
}  // namespace vexor::server::tenants

// Address ranges of both families, IPv4-mapped visitors, and allow and deny rules.
#include "server/tenants/address_range.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace vexor::server::tenants {
namespace {

peer_address peer(const std::string& text) {
    return to_peer_address(boost::asio::ip::make_address(text));
}

// A text that fails to parse marks the test as failed and yields a default range, so the caller
// carries on. An ASSERT could not be used here because it returns without a value.
address_range range(std::string_view text) {
    const auto parsed = parse_address_range(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(address_range{});
}

TEST(AddressRange, ContainsTheAddressesOfItsPrefix) {
    const std::tuple<std::string_view, std::string, bool> cases[] = {
        {"203.0.113.0/24", "203.0.113.0", true},
        {"203.0.113.0/24", "203.0.113.255", true},
        {"203.0.113.0/24", "203.0.114.1", false},
        {"203.0.112.0/21", "203.0.119.9", true},  // a prefix that ends inside a byte
        {"203.0.112.0/21", "203.0.120.0", false},
        {"198.51.100.7", "198.51.100.7", true},   // a lone address
        {"198.51.100.7", "198.51.100.8", false},
        {"0.0.0.0/0", "192.0.2.1", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8::1/128", "2001:db8::1", true},
        {"2001:db8::/127", "2001:db8::1", true},
        {"2001:db8::/127", "2001:db8::2", false},
        {"::/0", "::1", true},
        // An IPv4-mapped visitor is its IPv4 address, in IPv4 ranges only.
        {"203.0.113.0/24", "::ffff:203.0.113.9", true},
        {"::/0", "::ffff:203.0.113.9", false},
        {"0.0.0.0/0", "2001:db8::1", false},
        // An IPv4-mapped range is the IPv4 range it maps.
        {"::ffff:10.0.0.0/104", "10.1.2.3", true},
        {"::ffff:10.0.0.0/104", "11.1.2.3", false},
    };
    for (const auto& [text, address, inside] : cases) {
        EXPECT_EQ(range(text).contains(peer(address)), inside) << text << " " << address;
    }
}

TEST(AddressRange, RefusesWhatIsNotARange) {
    // Prefix lengths stop at 32 for IPv4 and 128 for IPv6, and zone suffixes such as %eth0 are
    // refused with or without a prefix. The mapped /95 ends before the 96 bits that mark an IPv4
    // address, so no IPv4 prefix length corresponds to it.
    for (const std::string_view text : {"", "/24", "203.0.113.0/", "203.0.113.0/33",
                                        "203.0.113.0/-1", "203.0.113.0/24x", "203.0.113.0 /24",
                                        "203.0.113.1/24",  // a bit set after the prefix
                                        "2001:db8::1/32", "2001:db8::/129", "fe80::1%eth0",
                                        "fe80::%1/64", "203.0.113", "example.com/24",
                                        "::ffff:10.0.0.0/95"}) {
        EXPECT_FALSE(parse_address_range(text)) << text;
    }
}

TEST(AddressRange, RulesDenyFirstThenAllowWhenTheyList) {
    // With both lists empty every visitor is admitted: an empty allow list means no restriction,
    // not that nobody is allowed.
    const ip_rules open;
    const ip_rules allowing{address_ranges({range("203.0.113.0/24"), range("2001:db8::/32")}), {}};
    // The denied /25 covers last bytes 128 to 255 of the allowed /24. So .5 is admitted while .200
    // matches both lists and is refused, which shows that deny wins.
    const ip_rules both{address_ranges({range("203.0.113.0/24")}),
                        address_ranges({range("203.0.113.128/25")})};
    // Only a deny list is given, so an address that matches nothing is admitted, here even one of
    // the other family.
    const ip_rules denying{{}, address_ranges({range("::1")})};
    const std::tuple<const ip_rules*, std::string, bool> cases[] = {
        {&open, "192.0.2.1", true},
        {&allowing, "203.0.113.5", true},
        {&allowing, "2001:db8::5", true},
        {&allowing, "192.0.2.1", false},
        {&both, "203.0.113.5", true},
        {&both, "203.0.113.200", false},  // denied inside what is allowed
        {&denying, "::1", false},
        {&denying, "127.0.0.1", true},
    };
    for (const auto& [rules, address, admitted] : cases) {
        EXPECT_EQ(rules->admits(peer(address)), admitted) << address;
    }
}

TEST(AddressRange, PeerAddressesOfBothFamiliesStayApart) {
    EXPECT_EQ(peer("::ffff:192.0.2.1"), peer("192.0.2.1"));
    // c000:201 is the bytes c0 00 02 01, which are 192.0.2.1. Equality must therefore take the
    // family into account, or an IPv6 visitor could be taken for an IPv4 one.
    EXPECT_NE(peer("::c000:201"), peer("192.0.2.1"));  // the same low bytes, IPv6
    // Unequal addresses may share a hash in general; this pair differs only in the last byte and
    // shows that this byte reaches the hash.
    EXPECT_NE(peer_address_hash{}(peer("192.0.2.1")), peer_address_hash{}(peer("192.0.2.2")));
}

}  // namespace
}  // namespace vexor::server::tenants

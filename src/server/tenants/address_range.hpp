// Visitor addresses as rules and per-address tables see them, address ranges (CIDR) and the
// allow and deny rules made of them.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vexor::server::tenants {

/// The family of an address.
enum class ip_family : std::uint8_t { v4, v6 };

/// A visitor's address: IPv4 (an IPv4-mapped IPv6 address is its IPv4 address) or IPv6.
struct peer_address {
    ip_family family = ip_family::v4;
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in the first 4, the rest zero

    bool operator==(const peer_address&) const = default;
};

/// `address` as rules compare it.
peer_address to_peer_address(const boost::asio::ip::address& address);

/// Hash-map hashing of peer addresses.
struct peer_address_hash {
    std::size_t operator()(const peer_address& address) const noexcept;
};

/// A range of addresses of one family: those whose first `bits` bits are the prefix's.
class address_range {
public:
    /// True when `address` is of this range's family and in the range. A few instructions.
    bool contains(const peer_address& address) const {
        if (address.family != family_) return false;
        const auto [high, low] = halves(address.bytes);
        return (high & mask_high_) == prefix_high_ && (low & mask_low_) == prefix_low_;
    }

    bool operator==(const address_range&) const = default;

private:
    friend std::optional<address_range> parse_address_range(std::string_view text);
    struct pair {
        std::uint64_t high, low;
    };
    // The 16 bytes as two words in the machine's order: masks and prefixes are loaded the same
    // way, so comparing them needs no byte swap.
    static pair halves(const std::array<std::uint8_t, 16>& bytes);

    ip_family family_ = ip_family::v4;
    std::uint64_t prefix_high_ = 0, prefix_low_ = 0;
    std::uint64_t mask_high_ = 0, mask_low_ = 0;
};

/// "ADDRESS/BITS" ("203.0.113.0/24", "2001:db8::/32") or a lone address (that one address), with
/// no bit set after the prefix; an IPv4-mapped IPv6 range of at least 96 bits is its IPv4 range.
/// Nothing for anything else, zone indexes ("fe80::1%eth0") included.
std::optional<address_range> parse_address_range(std::string_view text);

/// Ranges checked in turn.
class address_ranges {
public:
    address_ranges() = default;
    explicit address_ranges(std::vector<address_range> ranges) : ranges_(std::move(ranges)) {}

    /// True when some range holds `address`.
    bool contains(const peer_address& address) const {
        for (const address_range& range : ranges_) {
            if (range.contains(address)) return true;
        }
        return false;
    }

    bool empty() const { return ranges_.empty(); }

    bool operator==(const address_ranges&) const = default;

private:
    std::vector<address_range> ranges_;
};

/// A tunnel's address rules: a visitor in `deny` is refused; with `allow` not empty, so is one
/// outside it.
struct ip_rules {
    address_ranges allow;
    address_ranges deny;

    /// True when the rules let `address` reach the tunnel.
    bool admits(const peer_address& address) const {
        return !deny.contains(address) && (allow.empty() || allow.contains(address));
    }

    bool operator==(const ip_rules&) const = default;
};

}  // namespace vexor::server::tenants

// Address ranges: parsing, and the words their matching compares.
#include "server/tenants/address_range.hpp"

#include "server/options/counts.hpp"

#include <cstring>
#include <string>

namespace vexor::server::tenants {
namespace {

// The first `bits` bits set, the rest clear.
std::array<std::uint8_t, 16> mask_of(unsigned bits) {
    std::array<std::uint8_t, 16> mask{};
    for (unsigned i = 0; i < 16 && bits > 0; ++i) {
        const unsigned here = bits < 8 ? bits : 8;
        // Whole bytes give 0xff00 >> 8 = 0xff. For 20 bits the third byte has 4 left: 0xff00 >> 4
        // = 0x0ff0, cut to 0xf0.
        mask[i] = static_cast<std::uint8_t>(0xff00u >> here);
        bits -= here;
    }
    return mask;
}

}  // namespace

peer_address to_peer_address(const boost::asio::ip::address& address) {
    peer_address out;
    // A mapped address is unwrapped and sent through the IPv4 branch, so one visitor compares
    // equal in either form.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return to_peer_address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                                               address.to_v6()));
    }
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        // The other 12 bytes stay zero from the initializer, which equality and hashing rely on,
        // as both read all 16.
        std::memcpy(out.bytes.data(), bytes.data(), bytes.size());
    } else {
        out.family = ip_family::v6;
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(out.bytes.data(), bytes.data(), bytes.size());
    }
    return out;
}

std::size_t peer_address_hash::operator()(const peer_address& address) const noexcept {
    std::uint64_t high, low;
    std::memcpy(&high, address.bytes.data(), 8);
    std::memcpy(&low, address.bytes.data() + 8, 8);
    // Mixes both words (multiplication by odd constants, as in Fibonacci hashing) so that IPv4
    // addresses, all in the first word, spread too.
    const std::uint64_t mixed = (high * 0x9e3779b97f4a7c15u) ^ (low * 0xc2b2ae3d27d4eb4fu) ^
                                static_cast<std::uint64_t>(address.family);
    // Multiplication carries only upwards, so the high bits are folded down to let the low bits of
    // the result depend on them too.
    return static_cast<std::size_t>(mixed ^ (mixed >> 29));
}

address_range::pair address_range::halves(const std::array<std::uint8_t, 16>& bytes) {
    pair out;
    std::memcpy(&out.high, bytes.data(), 8);
    std::memcpy(&out.low, bytes.data() + 8, 8);
    return out;
}

std::optional<address_range> parse_address_range(std::string_view text) {
    const auto slash = text.find('/');
    const std::string_view address_text = text.substr(0, slash);
    // A zone index has no place in peer_address, so it is refused here rather than dropped.
    if (address_text.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(address_text), ec);
    if (ec) return std::nullopt;

    const bool mapped = address.is_v6() && address.to_v6().is_v4_mapped();
    const unsigned width = address.is_v4() ? 32 : 128;
    unsigned bits = width;
    if (slash != std::string_view::npos) {
        const auto given = parse_number(text.substr(slash + 1), mapped ? 96 : 0, width);
        if (!given) return std::nullopt;
        bits = static_cast<unsigned>(*given);
    }
    if (mapped) bits -= 96;  // its IPv4 address's range

    const peer_address peer = to_peer_address(address);
    const auto mask = mask_of(bits);
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if ((peer.bytes[i] & ~mask[i]) != 0) return std::nullopt;  // bits after the prefix
    }
    address_range range;
    range.family_ = peer.family;
    const address_range::pair prefix_words = address_range::halves(peer.bytes);
    range.prefix_high_ = prefix_words.high;
    range.prefix_low_ = prefix_words.low;
    const address_range::pair mask_words = address_range::halves(mask);
    range.mask_high_ = mask_words.high;
    range.mask_low_ = mask_words.low;
    return range;
}

}  // namespace vexor::server::tenants

// PROXY protocol headers, versions 1 and 2.
#include "server/tenants/proxy_header.hpp"

#include "server/options/counts.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace vexor::server::tenants {
namespace {

namespace ip = boost::asio::ip;

// Parses PROXY headers from a buffer that may still be growing, keeping no state between calls.
// parse_proxy_header picks a version by signature and hands the bytes to parse_v1 or parse_v2,
// which ask for more bytes, reject the input, or return a header. The caller passes everything
// received so far, from the first byte, on each call. The returned length covers the whole header,
// so that the connection's own data begins right at that offset.
constexpr std::string_view v1_signature = "PROXY ";
// The length is spelled out because the fifth byte is a NUL, at which a view built from the bare
// literal would end.
constexpr std::string_view v2_signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t v2_fixed = 16;  // signature, version and command, family, length

// Version 2's commands, families and transports (the high and low halves of bytes 12 and 13).
constexpr unsigned command_local = 0x0, command_proxy = 0x1;
constexpr unsigned family_unspec = 0x0, family_inet = 0x1, family_inet6 = 0x2, family_unix = 0x3;
constexpr unsigned transport_unspec = 0x0, transport_stream = 0x1;
// Two addresses and two 2-byte ports: 2 * 4 + 4 = 12 for IPv4, 2 * 16 + 4 = 36 for IPv6. A UNIX
// block is two 108-byte paths.
constexpr std::size_t inet_block = 12, inet6_block = 36, unix_block = 216;

// True when `bytes` and `signature` agree on their common length.
bool agrees(std::string_view bytes, std::string_view signature) {
    // Empty input agrees with either signature, so a connection that has sent nothing yet counts
    // as unfinished, not invalid.
    const std::size_t n = std::min(bytes.size(), signature.size());
    return bytes.substr(0, n) == signature.substr(0, n);
}

// The casts keep bytes from 0x80 up from being sign-extended: 0x01 0xBB gives 443. The caller
// makes sure that at + 1 is within `bytes`.
std::uint16_t big_endian_16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

// The endpoint of an address of `size` bytes at `at`, and its port after both addresses.
ip::tcp::endpoint v2_source(std::string_view bytes, std::size_t at, std::size_t size) {
    // Both addresses come before the ports, source first: with `at` 16, the source port is at 24
    // for IPv4 and at 48 for IPv6.
    const std::uint16_t port = big_endian_16(bytes, at + 2 * size);
    if (size == 4) {
        ip::address_v4::bytes_type raw;
        std::memcpy(raw.data(), bytes.data() + at, raw.size());
        return {ip::make_address_v4(raw), port};
    }
    ip::address_v6::bytes_type raw;
    std::memcpy(raw.data(), bytes.data() + at, raw.size());
    return {ip::make_address_v6(raw), port};
}

proxy_parse parse_v2(std::string_view bytes) {
    if (bytes.size() < v2_fixed) return proxy_need_more{};
    const auto version_command = static_cast<unsigned char>(bytes[12]);
    const auto family_transport = static_cast<unsigned char>(bytes[13]);
    const std::size_t length = v2_fixed + big_endian_16(bytes, 14);
    const unsigned command = version_command & 0x0f;
    // Checked before waiting for the rest, so a header that announces too much is refused from its
    // fixed part alone.
    if (version_command >> 4 != 2 || (command != command_local && command != command_proxy) ||
        length > max_proxy_v2_header) {
        return proxy_invalid{};
    }
    if (bytes.size() < length) return proxy_need_more{};
    // LOCAL returns before the family byte is looked at, so its value doesn't matter; the length
    // still covers whatever follows the fixed part.
    if (command == command_local) return proxy_header{std::nullopt, length};

    const unsigned family = family_transport >> 4;
    const unsigned transport = family_transport & 0x0f;
    if (transport > transport_stream || family > family_unix) return proxy_invalid{};
    if (family == family_unspec || transport == transport_unspec) {
        return proxy_header{std::nullopt, length};
    }
    const std::size_t block = family == family_inet    ? inet_block
                              : family == family_inet6 ? inet6_block
                                                       : unix_block;
    // v2_source reads without bounds checks and relies on this test. A longer remainder is fine:
    // with 20 bytes announced for IPv4, the 8 after the block are skipped as part of the length.
    if (length - v2_fixed < block) return proxy_invalid{};
    if (family == family_unix) return proxy_header{std::nullopt, length};
    return proxy_header{v2_source(bytes, v2_fixed, family == family_inet ? 4 : 16), length};
}

// The next space-separated field of `line` from `at`, moving `at` past its space.
std::string_view next_field(std::string_view line, std::size_t& at) {
    // Without a space, the oversized count is clamped by substr and `at` stops at the end, so
    // further calls give empty fields instead of throwing. Two spaces in a row give an empty field
    // between them.
    const auto space = line.find(' ', at);
    const std::string_view field = line.substr(at, space - at);
    at = space == std::string_view::npos ? line.size() : space + 1;
    return field;
}

// "PROXY TCP4|TCP6 SRC DST SPORT DPORT" or "PROXY UNKNOWN ...", without its line end.
std::optional<proxy_header> parse_v1_line(std::string_view line) {
    std::size_t at = v1_signature.size();
    const std::string_view protocol = next_field(line, at);
    if (protocol == "UNKNOWN") return proxy_header{std::nullopt, 0};
    if (protocol != "TCP4" && protocol != "TCP6") return std::nullopt;
    const std::string source(next_field(line, at));
    const std::string destination(next_field(line, at));
    const auto source_port = parse_number(next_field(line, at), 0, 65535);
    const auto destination_port = parse_number(next_field(line, at), 0, 65535);
    // A sixth field leaves `at` short of the end. A trailing space after the last port doesn't,
    // since `at` has moved past it, hence the separate test.
    if (!source_port || !destination_port || at != line.size() || line.back() == ' ') {
        return std::nullopt;
    }
    boost::system::error_code ec;
    ip::address address;
    if (protocol == "TCP4") {
        address = ip::make_address_v4(source, ec);
        // The destination is parsed only to check its form and family; its value is dropped.
        if (!ec) ip::make_address_v4(destination, ec);
    } else {
        address = ip::make_address_v6(source, ec);
        if (!ec) ip::make_address_v6(destination, ec);
    }
    if (ec) return std::nullopt;
    return proxy_header{ip::tcp::endpoint(address, static_cast<std::uint16_t>(*source_port)), 0};
}

proxy_parse parse_v1(std::string_view bytes) {
    // The line end must fall within the first 107 bytes, however many have arrived; a shorter
    // buffer without one may still be completed.
    const auto newline = bytes.substr(0, max_proxy_v1_header).find('\n');
    if (newline == std::string_view::npos) {
        if (bytes.size() >= max_proxy_v1_header) return proxy_invalid{};
        return proxy_need_more{};
    }
    if (bytes[newline - 1] != '\r') return proxy_invalid{};  // "PROXY " comes before it
    auto header = parse_v1_line(bytes.substr(0, newline - 1));
    if (!header) return proxy_invalid{};
    // parse_v1_line leaves the length at 0, as it doesn't see the line end. For "PROXY
    // UNKNOWN\r\n" the newline is at 14 and the length 15.
    header->length = newline + 1;
    return *header;
}

}  // namespace

proxy_parse parse_proxy_header(std::string_view bytes) {
    if (agrees(bytes, v2_signature)) {
        return bytes.size() < v2_signature.size() ? proxy_parse{proxy_need_more{}}
                                                  : parse_v2(bytes);
    }
    if (agrees(bytes, v1_signature)) {
        return bytes.size() < v1_signature.size() ? proxy_parse{proxy_need_more{}}
                                                  : parse_v1(bytes);
    }
    return proxy_invalid{};
}

}  // namespace vexor::server::tenants

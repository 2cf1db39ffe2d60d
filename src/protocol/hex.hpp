// Hexadecimal digits: reading one, and writing bytes as lower-case pairs.
#pragma once

#include <span>
#include <string>

namespace vexor::protocol {

/// The lower-case digits, by value.
inline constexpr char hex_digits[] = "0123456789abcdef";

/// The value of the hexadecimal digit `c` in either case, or -1 for any other character.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// `bytes` as two lower-case digits each.
inline std::string hex_of_bytes(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (const unsigned char byte : bytes) {
        out.push_back(hex_digits[byte >> 4]);
        out.push_back(hex_digits[byte & 0x0f]);
    }
    return out;
}

}  // namespace vexor::protocol

// Standard-alphabet Base64 with table-driven encoding and strict, four-characters-at-a-time decoding.
#include "protocol/base64.hpp"

#include "protocol/error.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace vexor::protocol {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit group: one lookup per half of a 3-byte block.
constexpr std::array<char, 2 * 4096> pair_table = [] {
    std::array<char, 2 * 4096> table{};
    for (int i = 0; i < 4096; ++i) {
        table[2 * i] = alphabet[i >> 6];
        table[2 * i + 1] = alphabet[i & 63];
    }
    return table;
}();

// Marks a character outside the alphabet; lands above bit 24 of a decoded block, where no sextet reaches.
constexpr std::uint32_t bad = 0x01000000;

// The sextet of each character, already shifted to its place in a 24-bit block (position 0 is the
// first character of a quad).
constexpr std::array<std::array<std::uint32_t, 256>, 4> decode_tables = [] {
    std::array<std::array<std::uint32_t, 256>, 4> tables{};
    for (auto& table : tables) table.fill(bad);
    for (std::uint32_t v = 0; v < 64; ++v) {
        const auto c = static_cast<unsigned char>(alphabet[v]);
        for (int pos = 0; pos < 4; ++pos) tables[pos][c] = v << (18 - 6 * pos);
    }
    return tables;
}();

inline std::uint32_t decode_quad(const unsigned char* in) {
    return decode_tables[0][in[0]] | decode_tables[1][in[1]] | decode_tables[2][in[2]] |
           decode_tables[3][in[3]];
}

}  // namespace

void base64_encode_to(std::string_view bytes, char* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    for (; n >= 3; n -= 3, in += 3, out += 4) {
        const std::uint32_t block = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        std::memcpy(out, &pair_table[2 * (block >> 12)], 2);
        std::memcpy(out + 2, &pair_table[2 * (block & 0xfff)], 2);
    }
    if (n == 1) {
        const std::uint32_t block = std::uint32_t{in[0]} << 16;
        std::memcpy(out, &pair_table[2 * (block >> 12)], 2);
        out[2] = '=';
        out[3] = '=';
    } else if (n == 2) {
        const std::uint32_t block = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
        std::memcpy(out, &pair_table[2 * (block >> 12)], 2);
        out[2] = alphabet[(block >> 6) & 63];
        out[3] = '=';
    }
}

std::string base64_encode(std::string_view bytes) {
    std::string out(base64_encoded_size(bytes.size()), '\0');
    base64_encode_to(bytes, out.data());
    return out;
}

boost::system::result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return error::invalid_base64;
    if (text.empty()) return std::string();

    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t full_quads = text.size() / 4 - 1;
    // The last quad may carry padding and is checked on its own below.
    std::size_t tail_bytes = 3;
    if (in[text.size() - 1] == '=') tail_bytes = in[text.size() - 2] == '=' ? 1 : 2;

    std::string out(full_quads * 3 + tail_bytes, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    std::uint32_t seen = 0;
    for (std::size_t q = 0; q < full_quads; ++q, in += 4, dst += 3) {
        const std::uint32_t block = decode_quad(in);
        seen |= block;
        dst[0] = static_cast<unsigned char>(block >> 16);
        dst[1] = static_cast<unsigned char>(block >> 8);
        dst[2] = static_cast<unsigned char>(block);
    }
    if (seen & bad) return error::invalid_base64;

    // Padding stands in for zero sextets; '=' anywhere else is outside the alphabet.
    constexpr unsigned char zero_symbol = 'A';
    const unsigned char last[4] = {in[0], in[1], tail_bytes >= 2 ? in[2] : zero_symbol,
                                   tail_bytes == 3 ? in[3] : zero_symbol};
    const std::uint32_t block = decode_quad(last);
    if (block & bad) return error::invalid_base64;
    // The bits below the last decoded byte must be zero, so that each byte string has one encoding.
    if (tail_bytes == 1 && (block & 0xffff) != 0) return error::invalid_base64;
    if (tail_bytes == 2 && (block & 0xff) != 0) return error::invalid_base64;
    dst[0] = static_cast<unsigned char>(block >> 16);
    if (tail_bytes >= 2) dst[1] = static_cast<unsigned char>(block >> 8);
    if (tail_bytes == 3) dst[2] = static_cast<unsigned char>(block);
    return out;
}

}  // namespace vexor::protocol

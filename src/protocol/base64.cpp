// Standard-alphabet Base64: the portable table-driven code, the choice of implementation, and
// decoding in place.
#include "protocol/base64.hpp"

#include "protocol/base64_impl.hpp"
#include "protocol/error.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>

namespace vexor::protocol {
namespace detail {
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

bool always_supported() { return true; }

constexpr base64_codec codecs[] = {
    {"scalar", always_supported, base64_encode_scalar, base64_decode_scalar},
#if defined(__x86_64__)
    {"avx2", base64_avx2_supported, base64_encode_avx2, base64_decode_avx2},
    {"avx512vbmi", base64_avx512_supported, base64_encode_avx512, base64_decode_avx512},
#endif
};

}  // namespace

void base64_encode_scalar(std::string_view bytes, char* out) {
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

bool base64_decode_scalar(std::string_view text, char* out) {
    if (text.empty()) return true;

    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t full_quads = text.size() / 4 - 1;
    // The last quad may carry padding and is checked on its own below.
    const std::size_t tail_bytes = 3 - (text.size() / 4 * 3 - base64_decoded_size(text));

    auto* dst = reinterpret_cast<unsigned char*>(out);
    std::uint32_t seen = 0;
    for (std::size_t q = 0; q < full_quads; ++q, in += 4, dst += 3) {
        const std::uint32_t block = decode_quad(in);
        seen |= block;
        dst[0] = static_cast<unsigned char>(block >> 16);
        dst[1] = static_cast<unsigned char>(block >> 8);
        dst[2] = static_cast<unsigned char>(block);
    }
    if (seen & bad) return false;

    // Padding stands in for zero sextets; '=' anywhere else is outside the alphabet.
    constexpr unsigned char zero_symbol = 'A';
    const unsigned char last[4] = {in[0], in[1], tail_bytes >= 2 ? in[2] : zero_symbol,
                                   tail_bytes == 3 ? in[3] : zero_symbol};
    const std::uint32_t block = decode_quad(last);
    if (block & bad) return false;
    // The bits below the last decoded byte must be zero, so that each byte string has one encoding.
    if (tail_bytes == 1 && (block & 0xffff) != 0) return false;
    if (tail_bytes == 2 && (block & 0xff) != 0) return false;
    dst[0] = static_cast<unsigned char>(block >> 16);
    if (tail_bytes >= 2) dst[1] = static_cast<unsigned char>(block >> 8);
    if (tail_bytes == 3) dst[2] = static_cast<unsigned char>(block);
    return true;
}

std::span<const base64_codec> base64_codecs() { return codecs; }

const base64_codec& base64_active_codec() {
    // The last supported entry is the fastest: the table runs from the oldest instruction set up.
    static const base64_codec& chosen = []() -> const base64_codec& {
        for (std::size_t i = std::size(codecs); i-- > 1;)
            if (codecs[i].supported()) return codecs[i];
        return codecs[0];
    }();
    return chosen;
}

}  // namespace detail

namespace {

// In-place decoding goes a slice of this many characters at a time, each checked before the next
// is read, so that a refused text can be put back from the bytes of the slices before it.
constexpr std::size_t in_place_slice = 16 * 1024;
static_assert(in_place_slice % 4 == 0);

// Room for the bytes of one slice.
using slice_bytes = std::array<char, in_place_slice / 4 * 3>;

// Turns the first `decoded` bytes of `text` (a multiple of 3: every slice was whole quads) back
// into their encoding, which a strict decoder guarantees is the text they came from. The bytes
// are re-encoded from the back, one slice at a time through `scratch`: a slice's encoding starts
// at or after the slice itself and ends where the slice above it began to be encoded, so it
// overwrites only its own bytes and text already restored.
void restore_encoding(std::span<char> text, std::size_t decoded, slice_bytes& scratch) {
    assert(decoded % 3 == 0 && decoded / 3 * 4 <= text.size());
    for (std::size_t end = decoded; end > 0;) {
        const std::size_t start = (end - 1) / scratch.size() * scratch.size();
        std::memcpy(scratch.data(), text.data() + start, end - start);
        detail::base64_active_codec().encode(std::string_view(scratch.data(), end - start),
                                             text.data() + start / 3 * 4);
        end = start;
    }
}

}  // namespace

void base64_encode_to(std::string_view bytes, char* out) {
    detail::base64_active_codec().encode(bytes, out);
}

std::string base64_encode(std::string_view bytes) {
    std::string out(base64_encoded_size(bytes.size()), '\0');
    base64_encode_to(bytes, out.data());
    return out;
}

boost::system::result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return error::invalid_base64;
    std::string out(detail::base64_decoded_size(text), '\0');
    if (!detail::base64_active_codec().decode(text, out.data())) return error::invalid_base64;
    return out;
}

boost::system::result<std::size_t> base64_decode_in_place(std::span<char> text) {
    if (text.size() % 4 != 0) return error::invalid_base64;
    const detail::base64_codec& codec = detail::base64_active_codec();
    slice_bytes scratch;
    std::size_t read = 0;
    std::size_t written = 0;
    while (read < text.size()) {
        const std::string_view slice(text.data() + read, std::min(in_place_slice, text.size() - read));
        const bool last = read + slice.size() == text.size();
        const std::size_t size = detail::base64_decoded_size(slice);
        // The codec takes a trailing '=' for padding; only the text's own end may have it.
        bool ok = last || slice.back() != '=';
        if (ok) {
            // Once its bytes land wholly before it (from the fourth slice on), a slice decodes
            // straight to its place, and a failure spoils only text that can be restored. The
            // first ones would overwrite their own characters, so they go through the scratch.
            if (written + slice.size() / 4 * 3 <= read) {
                ok = codec.decode(slice, text.data() + written);
            } else {
                ok = codec.decode(slice, scratch.data());
                if (ok) std::memcpy(text.data() + written, scratch.data(), size);
            }
        }
        if (!ok) {
            restore_encoding(text, written, scratch);
            return error::invalid_base64;
        }
        read += slice.size();
        written += size;
    }
    return written;
}

}  // namespace vexor::protocol

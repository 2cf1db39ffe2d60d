// Base64 with AVX-512 VBMI: 48 bytes become 64 characters per step and back, the alphabet held
// in registers and applied by byte permutes (after Muła and Lemire's AVX-512 method).
#include "protocol/base64_impl.hpp"

#if defined(__x86_64__)

// g++ 12 takes the deliberately undefined operand inside the VBMI intrinsics for a mistake.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <cstdint>

#define VEXOR_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

namespace vexor::protocol::detail {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Lane i of 32 bits takes the bytes b, a, c, b of group i = (a, b, c) of the 48 input bytes.
constexpr std::array<std::uint8_t, 64> spread_index = [] {
    std::array<std::uint8_t, 64> index{};
    for (int g = 0; g < 16; ++g) {
        index[4 * g] = static_cast<std::uint8_t>(3 * g + 1);
        index[4 * g + 1] = static_cast<std::uint8_t>(3 * g);
        index[4 * g + 2] = static_cast<std::uint8_t>(3 * g + 2);
        index[4 * g + 3] = static_cast<std::uint8_t>(3 * g + 1);
    }
    return index;
}();

// Bit offsets of the four sextets inside each such lane, for the two lanes of a 64-bit word:
// with bytes b, a, c, b the lane reads b | a << 8 | c << 16 | b << 24, so the sextets of a:b:c
// start at bits 10, 4, 22 and 16.
constexpr std::uint64_t sextet_offsets = 0x30'36'24'2a'10'16'04'0aULL;

// The three bytes of each 24-bit group, most significant first, packed into the low 48 bytes.
constexpr std::array<std::uint8_t, 64> pack_index = [] {
    std::array<std::uint8_t, 64> index{};
    for (int g = 0; g < 16; ++g) {
        index[3 * g] = static_cast<std::uint8_t>(4 * g + 2);
        index[3 * g + 1] = static_cast<std::uint8_t>(4 * g + 1);
        index[3 * g + 2] = static_cast<std::uint8_t>(4 * g);
    }
    return index;
}();

// The sextet of each 7-bit character, 0x80 for characters outside the alphabet.
constexpr std::array<std::uint8_t, 128> sextet_of = [] {
    std::array<std::uint8_t, 128> table{};
    table.fill(0x80);
    for (std::uint8_t v = 0; v < 64; ++v) table[static_cast<unsigned char>(alphabet[v])] = v;
    return table;
}();

// The mask of the first `count` bytes of a register.
constexpr __mmask64 first(std::size_t count) {
    return count >= 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
}

VEXOR_AVX512 inline __m512i load(const void* p) { return _mm512_loadu_si512(p); }

// 48 bytes (in the low 48 of `v`) to their 64 characters.
VEXOR_AVX512 inline __m512i encode_step(__m512i v, __m512i spread, __m512i offsets, __m512i ascii) {
    const __m512i lanes = _mm512_permutexvar_epi8(spread, v);
    // Each output byte gets 8 bits from its sextet's offset; the permute reads only the low 6.
    const __m512i sextets = _mm512_multishift_epi64_epi8(offsets, lanes);
    return _mm512_permutexvar_epi8(sextets, ascii);
}

struct decode_tables {
    __m512i low;   // sextets of characters 0..63
    __m512i high;  // and of 64..127
};

// 64 characters to their 48 bytes (in the low 48 of the result). `invalid` collects the top bit of
// every character and of every sextet found: set only for a character outside the alphabet (the
// tables give 0x80, and non-ASCII bytes carry it themselves).
VEXOR_AVX512 inline __m512i decode_step(__m512i chars, const decode_tables& tables, __m512i pack,
                                        __m512i& invalid) {
    const __m512i sextets = _mm512_permutex2var_epi8(tables.low, chars, tables.high);
    invalid = _mm512_ternarylogic_epi32(invalid, chars, sextets, 0xfe);
    // a*64 + b and c*64 + d, then (a*64 + b)*4096 + c*64 + d: one 24-bit group per 32-bit lane.
    const __m512i pairs = _mm512_maddubs_epi16(sextets, _mm512_set1_epi32(0x01400140));
    const __m512i groups = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
    return _mm512_permutexvar_epi8(pack, groups);
}

}  // namespace

bool base64_avx512_supported() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
}

VEXOR_AVX512 void base64_encode_avx512(std::string_view bytes, char* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const __m512i spread = load(spread_index.data());
    const __m512i offsets = _mm512_set1_epi64(static_cast<long long>(sextet_offsets));
    const __m512i ascii = load(alphabet);
    std::size_t i = 0;
    // Whole 64-byte loads while they stay inside the input.
    for (; n - i >= 64; i += 48, out += 64)
        _mm512_storeu_si512(out, encode_step(load(in + i), spread, offsets, ascii));
    // Masked loads and stores for the whole groups left, which touch nothing past them.
    for (std::size_t groups; (groups = std::min<std::size_t>((n - i) / 3, 16)) != 0;
         i += 3 * groups, out += 4 * groups) {
        const __m512i v = _mm512_maskz_loadu_epi8(first(3 * groups), in + i);
        _mm512_mask_storeu_epi8(out, first(4 * groups), encode_step(v, spread, offsets, ascii));
    }
    base64_encode_scalar(bytes.substr(i), out);
}

VEXOR_AVX512 bool base64_decode_avx512(std::string_view text, char* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const decode_tables tables{load(sextet_of.data()), load(sextet_of.data() + 64)};
    const __m512i pack = load(pack_index.data());
    // The last quad may hold padding: the scalar code takes it, with whatever else is left.
    const std::size_t body = text.size() < 4 ? 0 : text.size() - 4;
    std::size_t i = 0;
    __m512i invalid = _mm512_setzero_si512();
    // Whole 64-byte stores while at least 16 more output bytes follow the 48 of the step (the
    // 24 characters left give 18, the last quad one or more).
    for (; body - i >= 64 + 24; i += 64, out += 48)
        _mm512_storeu_si512(out, decode_step(load(in + i), tables, pack, invalid));
    // Masked loads and stores for the rest of the body; the lanes not loaded hold 'A', a valid symbol.
    for (std::size_t chars; (chars = std::min<std::size_t>(body - i, 64)) != 0;
         i += chars, out += chars / 4 * 3) {
        const __m512i v = _mm512_mask_loadu_epi8(_mm512_set1_epi8('A'), first(chars), in + i);
        _mm512_mask_storeu_epi8(out, first(chars / 4 * 3), decode_step(v, tables, pack, invalid));
    }
    if (_mm512_movepi8_mask(invalid) != 0) return false;
    return base64_decode_scalar(text.substr(i), out);
}

}  // namespace vexor::protocol::detail

#endif

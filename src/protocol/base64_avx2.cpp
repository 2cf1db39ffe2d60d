// Base64 with AVX2: 24 bytes become 32 characters per step, and 32 characters 24 bytes, the sextet
// arithmetic done with byte shuffles and 16-bit multiplies (after Muła and Lemire's method).
#include "protocol/base64_impl.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#define VEXOR_AVX2 __attribute__((target("avx2")))

namespace vexor::protocol::detail {
namespace {

// Each 32-bit lane of the result holds the four sextets of one 3-byte group, in output order.
VEXOR_AVX2 inline __m256i split_sextets(__m256i bytes) {
    // Lane i gets the bytes b, a, c, b of group (a, b, c): its low half then reads a:b and its
    // high half b:c, so each sextet sits at a fixed bit offset of one 16-bit half.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i v = _mm256_shuffle_epi8(bytes, spread);
    // The first and third sextets: bits 10..15 of a:b and 6..11 of b:c, moved down to bit 0 by
    // taking the high half of a multiply by 2^6 and 2^10.
    const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                            _mm256_set1_epi32(0x04000040));
    // The second and fourth: bits 4..9 of a:b and 0..5 of b:c, moved up to bit 8.
    const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                           _mm256_set1_epi32(0x01000010));
    return _mm256_or_si256(high, low);
}

// Sextets (0..63) to their characters: each of the five ranges of the alphabet adds one offset.
VEXOR_AVX2 inline __m256i sextets_to_ascii(__m256i sextets) {
    // Class 0 for 26..51, 1..10 for the digits, 11 for '+', 12 for '/', 13 for 0..25.
    __m256i cls = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), sextets);
    cls = _mm256_or_si256(cls, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i offsets = _mm256_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, cls));
}

// Characters to sextets; `invalid` gains a nonzero byte for every character outside the alphabet.
// A character is rejected when the class bits of its low nibble and of its high nibble meet.
VEXOR_AVX2 inline __m256i ascii_to_sextets(__m256i chars, __m256i& invalid) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble);
    const __m256i lo = _mm256_and_si256(chars, nibble);
    // Bit 0: high nibbles 0, 1 and 8..15 hold no symbol. Bit 1: of 0x20..0x2f only '+' and '/'.
    // Bit 2: of 0x30..0x3f only the digits. Bit 3: '@' and '`'. Bit 4: 0x5b..0x5f and 0x7b..0x7f.
    const __m256i lo_class = _mm256_setr_epi8(
        0x0b, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x15, 0x17, 0x17, 0x17, 0x15,
        0x0b, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x15, 0x17, 0x17, 0x17, 0x15);
    const __m256i hi_class = _mm256_setr_epi8(
        0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
        0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01);
    invalid = _mm256_or_si256(invalid, _mm256_and_si256(_mm256_shuffle_epi8(lo_class, lo),
                                                        _mm256_shuffle_epi8(hi_class, hi)));
    // One offset per high nibble, except that '/' shares 0x2_ with '+' and takes slot 1.
    const __m256i offsets = _mm256_setr_epi8(
        0, 63 - '/', 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0,  //
        0, 63 - '/', 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i slot = _mm256_add_epi8(hi, _mm256_cmpeq_epi8(chars, _mm256_set1_epi8('/')));
    return _mm256_add_epi8(chars, _mm256_shuffle_epi8(offsets, slot));
}

// Four sextets per 32-bit lane to their three bytes, in order, in the low 24 bytes.
VEXOR_AVX2 inline __m256i pack_sextets(__m256i sextets) {
    // a*64 + b and c*64 + d, then (a*64 + b)*4096 + c*64 + d: one 24-bit group per lane.
    const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                           2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i in_lanes = _mm256_shuffle_epi8(groups, order);
    return _mm256_permutevar8x32_epi32(in_lanes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

}  // namespace

bool base64_avx2_supported() { return __builtin_cpu_supports("avx2"); }

VEXOR_AVX2 void base64_encode_avx2(std::string_view bytes, char* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    // Two 16-byte loads, at 0 and 12, put 12 bytes in each 128-bit lane; 28 bytes must be readable.
    for (; n - i >= 28; i += 24, out += 32) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
        const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sextets_to_ascii(split_sextets(v)));
    }
    base64_encode_scalar(bytes.substr(i), out);
}

VEXOR_AVX2 bool base64_decode_avx2(std::string_view text, char* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // The last quad may hold padding: the scalar code takes it, with whatever else is left.
    const std::size_t body = text.size() < 4 ? 0 : text.size() - 4;
    std::size_t i = 0;
    __m256i invalid = _mm256_setzero_si256();
    for (; body - i >= 32; i += 32, out += 24) {
        const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i bytes = pack_sextets(ascii_to_sextets(chars, invalid));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
    }
    if (!_mm256_testz_si256(invalid, invalid)) return false;
    return base64_decode_scalar(text.substr(i), out);
}

}  // namespace vexor::protocol::detail

#endif

// The scan for bytes a JSON string must escape, a vector (or a machine word) at a time. Bodies are
// long and almost never need an escape; most other strings are short, so those are judged before
// any work meant for long ones.
#include "protocol/json_scan.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vexor::protocol {
namespace {

bool needs_escape(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
}

// One byte at a time, for what is too short for a machine word.
std::size_t bytewise_plain_prefix(const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && !needs_escape(p[i])) ++i;
    return i;
}

#if defined(__x86_64__)
// The bytes of `word` (little-endian) that need escaping, as the high bit of each. Exact up to
// the first of them: a borrow only ever runs from such a byte into the bytes above it.
constexpr std::uint64_t escapes_in(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    const auto zero_bytes = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    return ((word - 0x20 * ones) & ~word & highs) | zero_bytes(word ^ ('"' * ones)) |
           zero_bytes(word ^ ('\\' * ones));
}

// A nonzero byte for each of the 16 that needs escaping (SSE2 belongs to every x86-64 CPU).
inline __m128i escapes_in(__m128i v) {
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    return _mm_or_si128(_mm_or_si128(quote, backslash), control);
}

// The same for 32 bytes, on CPUs with AVX2 (chosen at run time: the binaries run on any x86-64).
#define VEXOR_AVX2 __attribute__((target("avx2")))

VEXOR_AVX2 inline __m256i escapes_in(__m256i v) {
    const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
    const __m256i backslash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1f)), v);
    return _mm256_or_si256(_mm256_or_si256(quote, backslash), control);
}

// Bytes at the start of `text` skipped in whole 128-byte blocks that need no escaping.
VEXOR_AVX2 std::size_t plain_blocks_avx2(std::string_view text) {
    const char* p = text.data();
    std::size_t i = 0;
    const auto at = [p](std::size_t k) VEXOR_AVX2 {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
    };
    for (; text.size() - i >= 128; i += 128) {
        const __m256i any =
            _mm256_or_si256(_mm256_or_si256(escapes_in(at(i)), escapes_in(at(i + 32))),
                            _mm256_or_si256(escapes_in(at(i + 64)), escapes_in(at(i + 96))));
        if (!_mm256_testz_si256(any, any)) break;
    }
    return i;
}

template <class Word>
Word load(const char* p) {
    Word word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline __m128i load16(const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The position of the first byte that a word's or a vector's hits mark.
inline std::size_t first_byte(std::uint64_t hits) {
    return static_cast<std::size_t>(__builtin_ctzll(hits)) / 8;
}
inline std::size_t first_lane(int hits) {
    return static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
}

// A text shorter than 16 bytes, in two loads that may overlap: where they do, the second load's
// copy of a byte is never the first to need escaping.
std::size_t short_plain_prefix(const char* p, std::size_t n) {
    if (n >= 8) {
        if (const auto hits = escapes_in(load<std::uint64_t>(p))) return first_byte(hits);
        const auto hits = escapes_in(load<std::uint64_t>(p + n - 8));
        return hits != 0 ? n - 8 + first_byte(hits) : n;
    }
    if (n < 4) return bytewise_plain_prefix(p, n);
    const auto hits = escapes_in(load<std::uint32_t>(p) |
                                 std::uint64_t{load<std::uint32_t>(p + n - 4)} << 32);
    if (hits == 0) return n;
    const std::size_t k = first_byte(hits);
    return k < 4 ? k : n - 8 + k;
}

// A text whose first 16 bytes need no escaping: up to 64 bytes 16 at a time (most strings end
// there), then a vector at a time; what follows the last whole vector in one more load, which
// ends with the text.
[[gnu::noinline]] std::size_t long_plain_prefix(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    const auto at = [p](std::size_t k) { return load16(p + k); };
    std::size_t i = 16;
    for (; i < 64 && n - i >= 16; i += 16) {
        if (const int hits = _mm_movemask_epi8(escapes_in(at(i)))) return i + first_lane(hits);
    }
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && n - i >= 128) i += plain_blocks_avx2(text.substr(i));
    for (; n - i >= 64; i += 64) {
        const __m128i any =
            _mm_or_si128(_mm_or_si128(escapes_in(at(i)), escapes_in(at(i + 16))),
                         _mm_or_si128(escapes_in(at(i + 32)), escapes_in(at(i + 48))));
        if (_mm_movemask_epi8(any) != 0) break;
    }
    for (; n - i >= 16; i += 16) {
        if (const int hits = _mm_movemask_epi8(escapes_in(at(i)))) return i + first_lane(hits);
    }
    if (i == n) return n;
    const int hits = _mm_movemask_epi8(escapes_in(at(n - 16)));
    return hits != 0 ? n - 16 + first_lane(hits) : n;
}
#endif

}  // namespace

// A string that ends within its first 16 bytes (most do, and most scans for a string's end stop
// there) is judged here, the work for longer ones kept in a function of its own.
std::size_t json_plain_prefix(std::string_view text) {
#if defined(__x86_64__)
    if (text.size() < 16) return short_plain_prefix(text.data(), text.size());
    const int hits = _mm_movemask_epi8(escapes_in(load16(text.data())));
    return hits != 0 ? first_lane(hits) : long_plain_prefix(text);
#else
    return bytewise_plain_prefix(text.data(), text.size());
#endif
}

}  // namespace vexor::protocol

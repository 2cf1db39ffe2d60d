// JSON string escaping with a size pass, so callers can reserve a message's final size once.
#include "protocol/json_writer.hpp"

#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vexor::protocol {
namespace {

// Extra bytes each byte needs when escaped: 0 for bytes written as they are.
constexpr std::array<std::uint8_t, 256> escape_extra = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 5;  // \u00xx
    for (char c : {'\b', '\t', '\n', '\f', '\r'}) table[static_cast<unsigned char>(c)] = 1;
    table['"'] = 1;
    table['\\'] = 1;
    return table;
}();

#if defined(__x86_64__)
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
        const __m256i any = _mm256_or_si256(_mm256_or_si256(escapes_in(at(i)), escapes_in(at(i + 32))),
                                            _mm256_or_si256(escapes_in(at(i + 64)), escapes_in(at(i + 96))));
        if (!_mm256_testz_si256(any, any)) break;
    }
    return i;
}
#endif

// Length of the longest prefix of `text` that goes out unescaped. Message bodies are long and
// almost never need escaping, so this runs a vector at a time where it can.
std::size_t plain_prefix(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) i = plain_blocks_avx2(text);
    const auto at = [p](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)); };
    for (; n - i >= 64; i += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(escapes_in(at(i)), escapes_in(at(i + 16))),
                                         _mm_or_si128(escapes_in(at(i + 32)), escapes_in(at(i + 48))));
        if (_mm_movemask_epi8(any) != 0) break;
    }
    for (; n - i >= 16; i += 16) {
        const int hits = _mm_movemask_epi8(escapes_in(at(i)));
        if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    while (i < n && escape_extra[static_cast<unsigned char>(p[i])] == 0) ++i;
    return i;
}

}  // namespace

std::size_t json_string_size(std::string_view text) {
    std::size_t size = text.size() + 2;
    while (true) {
        text.remove_prefix(plain_prefix(text));
        if (text.empty()) return size;
        size += escape_extra[static_cast<unsigned char>(text.front())];
        text.remove_prefix(1);
    }
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Plain runs are appended whole, a 4 KiB slice at a time so that the copy reads from the L1
    // cache what the scan has just brought in (measured faster than 2 KiB and than 16 KiB or more).
    constexpr std::size_t slice = 4 * 1024;
    out.push_back('"');
    while (!text.empty()) {
        const std::size_t plain = plain_prefix(text.substr(0, slice));
        out.append(text.data(), plain);
        text.remove_prefix(plain);
        if (plain == slice || text.empty()) continue;
        const auto c = static_cast<unsigned char>(text.front());
        text.remove_prefix(1);
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\b': out.push_back('b'); break;
            case '\t': out.push_back('t'); break;
            case '\n': out.push_back('n'); break;
            case '\f': out.push_back('f'); break;
            case '\r': out.push_back('r'); break;
            default:
                out.append("u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xf]);
        }
    }
    out.push_back('"');
}

}  // namespace vexor::protocol

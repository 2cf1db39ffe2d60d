// The Base64 implementations behind base64.hpp, one per instruction set, for dispatch and tests.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vexor::protocol::detail {

/// One implementation. All of them give the same bytes and accept exactly the same texts.
struct base64_codec {
    std::string_view name;
    /// Whether this CPU (and its operating system) runs the implementation.
    bool (*supported)();
    /// Writes the padded encoding of `bytes`: base64_encoded_size(bytes.size()) characters.
    void (*encode)(std::string_view bytes, char* out);
    /// Decodes `text`, whose length is a multiple of 4, into base64_decoded_size(text) bytes at
    /// `out`; false if the text is not strict Base64 (the bytes written are then unspecified).
    /// Nothing past those bytes is written, failure or not.
    bool (*decode)(std::string_view text, char* out);
};

/// Bytes that `text` (length a multiple of 4) decodes to, judged by its trailing '=' alone.
constexpr std::size_t base64_decoded_size(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t padding = 0;
    if (text[text.size() - 1] == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    return text.size() / 4 * 3 - padding;
}

/// Every implementation compiled into this build, the portable one first; some may be unsupported.
std::span<const base64_codec> base64_codecs();

/// The implementation the public functions use: the fastest one this CPU supports, chosen once.
const base64_codec& base64_active_codec();

// The portable code, which the vector implementations also use for the ends of their input.
void base64_encode_scalar(std::string_view bytes, char* out);
bool base64_decode_scalar(std::string_view text, char* out);

#if defined(__x86_64__)
bool base64_avx2_supported();
void base64_encode_avx2(std::string_view bytes, char* out);
bool base64_decode_avx2(std::string_view text, char* out);

bool base64_avx512_supported();
void base64_encode_avx512(std::string_view bytes, char* out);
bool base64_decode_avx512(std::string_view text, char* out);
#endif

}  // namespace vexor::protocol::detail

// Fuzz target: strict Base64. Any bytes survive encoding and decoding, a text that decodes is the
// one canonical encoding of what it decodes to, and decoding in place agrees with base64_decode,
// leaving a refused text as it was.
#include "fuzz_support.hpp"

#include "protocol/base64.hpp"

#include <span>
#include <string>
#include <string_view>

namespace {

using namespace vexor::protocol;

void check_in_place(std::string_view text) {
    std::string buffer(text);
    const auto in_place = base64_decode_in_place(std::span<char>(buffer));
    const auto decoded = base64_decode(text);
    FUZZ_CHECK(in_place.has_value() == decoded.has_value());
    if (decoded) {
        FUZZ_CHECK(*in_place == decoded->size());
        FUZZ_CHECK(std::string_view(buffer.data(), *in_place) == *decoded);
    } else {
        FUZZ_CHECK(in_place.error() == decoded.error());
        FUZZ_CHECK(buffer == text);
    }
}

// Valid Base64 of varied symbols, long enough to fill several of the slices that in-place
// decoding checks one at a time (16 KiB of text each).
const std::string& filler() {
    static const std::string text = [] {
        std::string bytes(80 * 1024, '\0');
        unsigned state = 1;
        for (char& c : bytes) c = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
        return base64_encode(bytes);
    }();
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (const auto decoded = base64_decode(input)) {
        FUZZ_CHECK(base64_encode(*decoded) == input);
    }

    const std::string encoded = base64_encode(input);
    FUZZ_CHECK(encoded.size() == base64_encoded_size(size));
    const auto back = base64_decode(encoded);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == input);

    check_in_place(input);
    // The input again behind a valid prefix whose length (in quads) its first byte picks, so that
    // it lands at any offset in any of the first several slices.
    if (size > 0) check_in_place(filler().substr(0, 4 * 97 * std::size_t{data[0]}) + std::string(input));
    return 0;
}

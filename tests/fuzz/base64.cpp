// Fuzz target: strict Base64. Any bytes survive encoding and decoding, and a text that decodes is
// the one canonical encoding of what it decodes to.
#include "fuzz_support.hpp"

#include "protocol/base64.hpp"

#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexor::protocol;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (const auto decoded = base64_decode(input)) {
        FUZZ_CHECK(base64_encode(*decoded) == input);
    }

    const std::string encoded = base64_encode(input);
    FUZZ_CHECK(encoded.size() == base64_encoded_size(size));
    const auto back = base64_decode(encoded);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == input);
    return 0;
}

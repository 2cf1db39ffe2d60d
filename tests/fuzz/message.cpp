// Fuzz target: the tunnel message decoder, both entry points. A decoded message encodes to a text
// that decodes to the same message, and the body-encoding writers produce the same bytes.
#include "fuzz_support.hpp"

#include "protocol/base64.hpp"
#include "protocol/message.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace {

using namespace vexor::protocol;

// The writers that Base64-encode a body on the fly agree with encode_message.
void check_direct_writers(const Message& message, const std::string& encoded) {
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, ProxyRequest>) {
                if (auto body = base64_decode(m.body_b64)) {
                    FUZZ_CHECK(encode_proxy_request(m.request_id, m.method, m.path, m.headers,
                                                    *body) == encoded);
                }
            } else if constexpr (std::is_same_v<T, ProxyResponse>) {
                if (auto body = base64_decode(m.body_b64)) {
                    FUZZ_CHECK(encode_proxy_response(m.request_id, m.status, m.headers, *body) ==
                               encoded);
                }
            } else if constexpr (std::is_same_v<T, WebSocketMessage>) {
                if (auto payload = base64_decode(m.message_b64)) {
                    FUZZ_CHECK(encode_websocket_message(m.ws_id, *payload, m.is_binary) ==
                               encoded);
                }
            }
        },
        message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto copied = decode_message(text);

    // Exactly the padding the decoder may read past the text, so an overread past it is caught.
    const auto padded = std::make_unique<char[]>(size + message_padding);
    text.copy(padded.get(), size);
    const auto in_place = decode_padded_message(std::string_view(padded.get(), size));

    FUZZ_CHECK(copied.has_value() == in_place.has_value());
    if (!copied) {
        FUZZ_CHECK(copied.error() == in_place.error());
        return 0;
    }
    FUZZ_CHECK(*copied == *in_place);

    const std::string encoded = encode_message(*copied);
    const auto again = decode_message(encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *copied);
    FUZZ_CHECK(encode_message(*again) == encoded);
    check_direct_writers(*copied, encoded);
    return 0;
}

// Fuzz target: the tunnel message decoder, all three entry points. A decoded message encodes to a
// text that decodes to the same message, the body-encoding writers produce the same bytes, and
// decoding with the body in place agrees with decoding a copy.
#include "fuzz_support.hpp"

#include "protocol/base64.hpp"
#include "protocol/message.hpp"

#include <memory>
#include <span>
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
                    const auto around =
                        encode_proxy_request_around(m.request_id, m.method, m.path, m.headers);
                    FUZZ_CHECK(around.head + m.body_b64 + around.tail == encoded);
                }
            } else if constexpr (std::is_same_v<T, ProxyResponse>) {
                if (auto body = base64_decode(m.body_b64)) {
                    FUZZ_CHECK(encode_proxy_response(m.request_id, m.status, m.headers, *body) ==
                               encoded);
                    const auto around = encode_proxy_response_around(m.request_id, m.status, m.headers);
                    FUZZ_CHECK(around.head + m.body_b64 + around.tail == encoded);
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

// decode_message_in_place on a copy of `text` against decode_message's `expected`: the same
// verdict and error; for a relayed message an empty body_b64, a body that is invalid exactly when
// base64_decode refuses the expected body_b64, and otherwise bytes that encode back to it.
void check_in_place(std::string_view text, const boost::system::result<Message>& expected) {
    // Exactly the padding the decoder may read past the text, so an overread past it is caught.
    const auto buffer = std::make_unique<char[]>(text.size() + message_padding);
    text.copy(buffer.get(), text.size());
    body_place body{1, 1, false};
    const auto in_place = decode_message_in_place(std::span<char>(buffer.get(), text.size()), body);
    FUZZ_CHECK(in_place.has_value() == expected.has_value());
    if (!expected) {
        FUZZ_CHECK(in_place.error() == expected.error());
        return;
    }
    FUZZ_CHECK(body.offset <= text.size() && body.size <= text.size() - body.offset);
    Message message = *in_place;
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, ProxyRequest> || std::is_same_v<T, ProxyResponse>) {
                const std::string& expected_body = std::get<T>(*expected).body_b64;
                FUZZ_CHECK(m.body_b64.empty());
                FUZZ_CHECK(body.valid == base64_decode(expected_body).has_value());
                if (body.valid) {
                    m.body_b64 = base64_encode(std::string_view(buffer.get() + body.offset, body.size));
                } else {
                    FUZZ_CHECK(body.size == 0);
                    m.body_b64 = expected_body;
                }
            } else {
                FUZZ_CHECK(body.offset == 0 && body.size == 0 && body.valid);
            }
        },
        message);
    FUZZ_CHECK(message == *expected);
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
    check_in_place(text, copied);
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
    // As our writer lays it out, a relayed body is decoded without the full parse.
    check_in_place(encoded, again);
    return 0;
}

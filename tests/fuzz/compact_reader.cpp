// Fuzz target: the compact reader against the full parser. Whatever the compact reader reads, the
// parser reads as the same message (with a taken body: whenever that body is Base64); every text
// the writer makes of a message is one the compact reader reads; and the public decoders, which
// try the compact reader first, agree with the parser alone on every input.
#include "fuzz_support.hpp"

#include "protocol/base64.hpp"
#include "protocol/compact_reader.hpp"
#include "protocol/message.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace vexor::protocol;
using detail::decode_parsed;
using detail::read_compact;
using detail::taken_body;

using decoded = boost::system::result<Message>;

// The same verdict, error and message.
bool same(const decoded& a, const decoded& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? *a == *b : a.error() == b.error();
}

// The body_b64 of a relayed message (M is Message or const Message), or nullptr for the others.
template <class M>
auto* body_of(M& message) {
    decltype(&std::get<ProxyRequest>(message).body_b64) body = nullptr;
    std::visit([&](auto& m) {
        if constexpr (requires { m.body_b64; }) body = &m.body_b64;
    }, message);
    return body;
}

// The compact reader, with and without taking the body, against the parser's `reference`.
void check_compact(std::string_view text, const decoded& reference) {
    const std::optional<Message> read = read_compact(text, nullptr);
    if (read) FUZZ_CHECK(reference && *read == *reference);

    taken_body body;
    std::optional<Message> taken = read_compact(text, &body);
    if (!taken) {
        // Taking the body only skips reading it: a text read whole is read with it taken.
        FUZZ_CHECK(!read);
        return;
    }
    std::string* field = body_of(*taken);
    FUZZ_CHECK(body.taken == (field != nullptr));
    if (!body.taken) {
        FUZZ_CHECK(read && *taken == *read);
        return;
    }
    FUZZ_CHECK(field->empty());
    FUZZ_CHECK(body.text.data() >= text.data() &&
               body.text.data() + body.text.size() <= text.data() + text.size());
    // The reader's promise: a taken body that is Base64 makes the text the message it read.
    if (!base64_decode(body.text)) return;
    *field = body.text;
    FUZZ_CHECK(reference && *taken == *reference);
    FUZZ_CHECK(!read || *read == *taken);
}

// decode_message, decode_padded_message and decode_message_in_place against the parser alone.
void check_public(std::string_view text, const decoded& reference) {
    FUZZ_CHECK(same(decode_message(text), reference));

    // Exactly the padding the decoders may read past the text, so an overread past it is caught.
    const auto buffer = std::make_unique<char[]>(text.size() + message_padding);
    text.copy(buffer.get(), text.size());
    FUZZ_CHECK(same(decode_padded_message(std::string_view(buffer.get(), text.size())), reference));

    body_place place;
    decoded in_place = decode_message_in_place(std::span<char>(buffer.get(), text.size()), place);
    FUZZ_CHECK(in_place.has_value() == reference.has_value());
    if (!reference) {
        FUZZ_CHECK(in_place.error() == reference.error());
        return;
    }
    FUZZ_CHECK(place.offset <= text.size() && place.size <= text.size() - place.offset);
    if (std::string* field = body_of(*in_place)) {
        const std::string& expected = *body_of(*reference);
        FUZZ_CHECK(field->empty());
        FUZZ_CHECK(place.valid == base64_decode(expected).has_value());
        *field = place.valid
                     ? base64_encode(std::string_view(buffer.get() + place.offset, place.size))
                     : expected;
    } else {
        FUZZ_CHECK(place.offset == 0 && place.size == 0 && place.valid);
    }
    FUZZ_CHECK(*in_place == *reference);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const decoded reference = decode_parsed(text);
    check_compact(text, reference);
    check_public(text, reference);
    if (!reference) return 0;

    // The writer's text of any message is the compact reader's to read.
    const std::string encoded = encode_message(*reference);
    const std::optional<Message> read = read_compact(encoded, nullptr);
    FUZZ_CHECK(read && *read == *reference);
    check_compact(encoded, reference);
    check_public(encoded, reference);
    return 0;
}

// Reading messages: texts as our writer lays them out go to the compact reader; simdjson
// validates every other text, and the rules of the message set are checked here. A relayed body
// can also be decoded in place, its Base64 kept out of both readers.
#include "protocol/message.hpp"

#include "protocol/base64.hpp"
#include "protocol/compact_reader.hpp"
#include "protocol/error.hpp"
#include "protocol/wire_layout.hpp"

#include <simdjson.h>

#include <array>
#include <cassert>
#include <cstring>
#include <optional>
#include <type_traits>

namespace vexor::protocol {
namespace {

using detail::body_field;
using detail::field_count;
using detail::taken_body;
using detail::wire;
using detail::with_tagged;
using simdjson::dom::element;
using simdjson::dom::element_type;

static_assert(message_padding >= simdjson::SIMDJSON_PADDING);

// A text in which an array or object reaches this level fails; the outer value is level 1.
constexpr std::size_t max_level = 128;

// Parser buffers are kept per thread up to texts of this size: allocating them afresh for each
// large message costs far more in page faults than the parse itself. A parser that had to grow
// beyond it is dropped after use, so one huge message does not pin its memory to every thread.
constexpr std::size_t retained_capacity = std::size_t{16} << 20;

// Each thread keeps its own parser: decoding runs on many threads at once and simdjson parsers
// are not shareable.
simdjson::dom::parser& thread_parser() {
    thread_local simdjson::dom::parser parser;
    return parser;
}

// Frees the buffers of an unusually large message once its decoding is over.
struct shrink_when_done {
    simdjson::dom::parser& parser;
    ~shrink_when_done() {
        if (parser.capacity() > retained_capacity) parser = simdjson::dom::parser{};
    }
};

// simdjson stops non-empty containers at max_level by itself but lets an empty [] or {} through.
bool within_depth(element value, std::size_t level) {
    switch (value.type()) {
        case element_type::ARRAY:
            if (level >= max_level) return false;
            for (element child : simdjson::dom::array(value.get_array().value_unsafe()))
                if (!within_depth(child, level + 1)) return false;
            return true;
        case element_type::OBJECT:
            if (level >= max_level) return false;
            for (auto field : simdjson::dom::object(value.get_object().value_unsafe()))
                if (!within_depth(field.value, level + 1)) return false;
            return true;
        default:
            return true;
    }
}

// --- A look at the raw text, for the one fact the parsed tree loses: the sign of -0. ----------
// The text has already been validated, so these scanners need no error handling.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && is_space(text[i])) ++i;
    return i;
}

std::size_t skip_string(std::string_view text, std::size_t i) {
    assert(text[i] == '"');
    for (++i; text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    return i + 1;
}

std::size_t skip_value(std::string_view text, std::size_t i) {
    if (text[i] == '"') return skip_string(text, i);
    if (text[i] == '[' || text[i] == '{') {
        std::size_t depth = 0;
        do {
            const char c = text[i];
            if (c == '"') {
                i = skip_string(text, i);
                continue;
            }
            if (c == '[' || c == '{') ++depth;
            if (c == ']' || c == '}') --depth;
            ++i;
        } while (depth > 0);
        return i;
    }
    while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != ']' &&
           text[i] != '}')
        ++i;
    return i;
}

// The first byte of the value of the top-level member (or array element) number `ordinal`.
char top_level_value_start(std::string_view text, std::size_t ordinal) {
    std::size_t i = skip_space(text, 0);
    const bool object = text[i] == '{';
    ++i;
    for (std::size_t n = 0;; ++n) {
        i = skip_space(text, i);
        if (object) {
            i = skip_space(text, skip_string(text, i));
            assert(text[i] == ':');
            i = skip_space(text, i + 1);
        }
        if (n == ordinal) return text[i];
        i = skip_space(text, skip_value(text, i));
        assert(text[i] == ',');
        ++i;
    }
}

// --- Fields ------------------------------------------------------------------------------------

// One field's value as found in the text: `ordinal` is its position among the top-level members.
struct slot {
    element value;
    std::size_t ordinal = 0;
    std::size_t count = 0;
};

bool read_field(const slot& field, std::string_view& out, std::string_view) {
    return !field.value.get_string().get(out);
}

bool read_field(const slot& field, std::string& out, std::string_view raw) {
    std::string_view text;
    if (!read_field(field, text, raw)) return false;
    out.assign(text);
    return true;
}

bool read_field(const slot& field, std::uint16_t& out, std::string_view raw) {
    // Integers come back as int64 (uint64 only beyond its range); 200.0 and 2e2 are doubles.
    if (field.value.type() != element_type::INT64) return false;
    const std::int64_t number = field.value.get_int64().value_unsafe();
    if (number < 0 || number > 65535) return false;
    // "-0" parses to the same integer as "0" but is written with a sign.
    if (number == 0 && top_level_value_start(raw, field.ordinal) == '-') return false;
    out = static_cast<std::uint16_t>(number);
    return true;
}

bool read_field(const slot& field, bool& out, std::string_view) {
    return !field.value.get_bool().get(out);
}

bool read_field(const slot& field, header_list& out, std::string_view) {
    simdjson::dom::array list;
    if (field.value.get_array().get(list)) return false;
    for (element entry : list) {
        simdjson::dom::array pair;
        if (entry.get_array().get(pair)) return false;
        std::array<std::string_view, 2> parts;
        std::size_t count = 0;
        for (element part : pair) {
            if (count == parts.size() || part.get_string().get(parts[count])) return false;
            ++count;
        }
        if (count != parts.size()) return false;
        out.emplace_back(parts[0], parts[1]);
    }
    return true;
}

// Reads field I of T into `message`, or into `body` when that is the body and the caller takes it.
template <class T, std::size_t I>
bool read_member(const slot& field, T& message, std::string_view raw, taken_body* body) {
    if constexpr (I == body_field<T>) {
        if (body != nullptr) {
            body->taken = true;
            return read_field(field, body->text, raw);
        }
    }
    return read_field(field, message.*std::get<I>(wire<T>::members), raw);
}

// Builds T from one slot per field, each of which has been found exactly once.
template <class T>
boost::system::result<Message> build(const std::array<slot, field_count<T>>& slots,
                                     std::string_view raw, taken_body* body) {
    T message;
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (read_member<T, I>(slots[I], message, raw, body) && ...);
    }(std::make_index_sequence<field_count<T>>{});
    if (!ok) return error::invalid_message;
    return Message{std::in_place_type<T>, std::move(message)};
}

// {"type": tag, field: value, ...} with members in any order and unknown members ignored.
boost::system::result<Message> decode_object(simdjson::dom::object object, std::string_view raw,
                                             taken_body* body) {
    std::size_t type_count = 0;
    element type_value;
    for (auto member : object) {
        if (member.key == "type") {
            ++type_count;
            type_value = member.value;
        }
    }
    std::string_view tag;
    if (type_count != 1 || type_value.get_string().get(tag)) return error::invalid_message;

    using decoded = boost::system::result<Message>;
    return with_tagged<decoded>(tag, error::invalid_message, [&]<class T>() -> decoded {
        std::array<slot, field_count<T>> slots{};
        std::size_t ordinal = 0;
        for (auto member : object) {
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (member.key != wire<T>::names[i]) continue;
                if (++slots[i].count > 1) return error::invalid_message;
                slots[i].value = member.value;
                slots[i].ordinal = ordinal;
                break;
            }
            ++ordinal;
        }
        for (const slot& s : slots)
            if (s.count != 1) return error::invalid_message;
        return build<T>(slots, raw, body);
    });
}

// [tag, field, ...]: exactly the variant's fields, in table order.
boost::system::result<Message> decode_positional(simdjson::dom::array array, std::string_view raw,
                                                 taken_body* body) {
    // The longest form is a tag and five fields; anything longer fits no variant.
    constexpr std::size_t longest = 6;
    std::array<element, longest> items;
    std::size_t count = 0;
    for (element item : array) {
        if (count == longest) return error::invalid_message;
        items[count++] = item;
    }
    std::string_view tag;
    if (count == 0 || items[0].get_string().get(tag)) return error::invalid_message;

    using decoded = boost::system::result<Message>;
    return with_tagged<decoded>(tag, error::invalid_message, [&]<class T>() -> decoded {
        if (count != 1 + field_count<T>) return error::invalid_message;
        std::array<slot, field_count<T>> slots{};
        for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = {items[i + 1], i + 1, 1};
        return build<T>(slots, raw, body);
    });
}

// The message in the parsed text `raw`; with `body`, a relayed body is taken rather than copied.
boost::system::result<Message> decode_root(element root, std::string_view raw, taken_body* body) {
    switch (root.type()) {
        case element_type::OBJECT: return decode_object(root.get_object().value_unsafe(), raw, body);
        case element_type::ARRAY: return decode_positional(root.get_array().value_unsafe(), raw, body);
        default: return error::invalid_message;
    }
}

// Parses `text` as one JSON value within the nesting limit and returns use(root). The tree, and
// every string view taken from it, lasts only until `use` returns.
template <class Use>
boost::system::result<Message> with_parsed(std::string_view text, bool text_is_padded,
                                           const Use& use) {
    simdjson::dom::parser& parser = thread_parser();
    if (parser.max_depth() != max_level && parser.allocate(0, max_level))
        return error::invalid_json;
    shrink_when_done shrink{parser};

    element root;
    // Without padding simdjson first copies the text into a padded buffer of its own.
    if (parser.parse(text.data(), text.size(), !text_is_padded).get(root)) return error::invalid_json;
    if (!within_depth(root, 1)) return error::invalid_json;
    return use(root);
}

// The full parse refuses texts beyond the parser's capacity; so must every other way of reading.
bool within_capacity(std::size_t size) { return size <= thread_parser().max_capacity(); }

// The message in `text`, by the full parser alone.
boost::system::result<Message> parse(std::string_view text, bool text_is_padded) {
    return with_parsed(text, text_is_padded,
                       [&](element root) { return decode_root(root, text, nullptr); });
}

boost::system::result<Message> decode(std::string_view text, bool text_is_padded) {
    if (!within_capacity(text.size())) return error::invalid_json;
    if (auto message = detail::read_compact(text, nullptr)) return std::move(*message);
    return parse(text, text_is_padded);
}

// --- Relayed bodies decoded in place ------------------------------------------------------------

// How our writer opens the body member: straight after the headers, with no space, and the body
// is the last member (both proxy messages agree on its name).
constexpr std::string_view body_opening = R"(,"body_b64":")";

// The text as our writer lays it out: `head` (ending in body_opening), the body's Base64, and
// `"}` with nothing but whitespace after it. Then the text is JSON exactly when `head` followed
// by `"}` is, with the same members but for the body's value (a string of Base64 symbols either
// way), so only that short text goes through the parser, the body as "". The body is then decoded
// where it lies. nullopt, with the text as it was, whenever the text is laid out otherwise, the
// short text is not a ProxyRequest or ProxyResponse, or the body is not plain Base64: the full
// parse decides those.
std::optional<Message> decode_in_writer_order(std::span<char> text, body_place& body) {
    const std::string_view all(text.data(), text.size());
    // In JSON the opening's second quotation mark can only open a string (a string closed by it
    // would be followed by a letter), so its first occurrence is the member of some object: the
    // outer one, or else the short text will not parse.
    const std::size_t opening = all.find(body_opening);
    if (opening == std::string_view::npos) return std::nullopt;
    const std::size_t start = opening + body_opening.size();
    std::size_t end = all.size();
    while (end > start && is_space(all[end - 1])) --end;
    if (end - start < 2 || all.substr(end - 2, 2) != R"("})") return std::nullopt;

    // The short text is the head and `"}` written over the body's first two characters (or its
    // closing quotation mark and brace, when it has none), put back once the tree is read. The
    // text's own bytes past that serve as the parser's padding.
    const std::size_t short_size = start + 2;
    const std::array<char, 2> covered{text[start], text[start + 1]};
    text[start] = '"';
    text[start + 1] = '}';
    taken_body taken;
    auto head = with_parsed(all.substr(0, short_size), true, [&](element root) {
        return decode_root(root, all.substr(0, short_size), &taken);
    });
    text[start] = covered[0];
    text[start + 1] = covered[1];
    if (!head || !taken.taken) return std::nullopt;
    assert(taken.text.empty());

    const auto size = base64_decode_in_place(text.subspan(start, end - 2 - start));
    if (!size) return std::nullopt;
    body = {start, *size, true};
    return std::move(*head);
}

// Any text: the whole of it parsed, then the body, unescaped by the parser, copied to the start
// of the text (which the tree no longer needs, and which holds it: unescaping never lengthens)
// and decoded there.
boost::system::result<Message> decode_parsed_in_place(std::span<char> text, body_place& body) {
    const std::string_view all(text.data(), text.size());
    return with_parsed(all, true, [&](element root) -> boost::system::result<Message> {
        taken_body taken;
        auto message = decode_root(root, all, &taken);
        if (!message || !taken.taken) return message;
        assert(taken.text.size() <= text.size());
        std::memmove(text.data(), taken.text.data(), taken.text.size());
        const auto size = base64_decode_in_place(text.first(taken.text.size()));
        body = size ? body_place{0, *size, true} : body_place{0, 0, false};
        return message;
    });
}

}  // namespace

boost::system::result<Message> decode_message(std::string_view text) {
    return decode(text, false);
}

boost::system::result<Message> decode_padded_message(std::string_view text) {
    return decode(text, true);
}

boost::system::result<Message> decode_message_in_place(std::span<char> text, body_place& body) {
    body = {};
    if (!within_capacity(text.size())) return error::invalid_json;
    if (auto message = detail::read_compact_in_place(text, body)) return std::move(*message);
    if (auto message = decode_in_writer_order(text, body)) return std::move(*message);
    return decode_parsed_in_place(text, body);
}

namespace detail {

boost::system::result<Message> decode_parsed(std::string_view text) { return parse(text, false); }

}  // namespace detail

}  // namespace vexor::protocol

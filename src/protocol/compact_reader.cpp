// Reading the compact text our writer produces, left to right in one pass: the members in table
// order, no whitespace, strings with only the escapes that decode to one ASCII byte. Anything
// else stops the reader, and the full parser takes over.
#include "protocol/compact_reader.hpp"

#include "protocol/base64.hpp"
#include "protocol/hex.hpp"
#include "protocol/json_scan.hpp"
#include "protocol/utf8.hpp"
#include "protocol/wire_layout.hpp"

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

namespace vexor::protocol::detail {
namespace {

// A string's contents as they lie in the text, already checked; `escaped` when they hold an
// escape, to be undone as they are copied out.
struct raw_string {
    std::string_view inner;
    bool escaped = false;
};

// The byte that the escape at `text` (starting with its backslash) stands for, and its length;
// length 0 for an escape this reader leaves to the parser (or that is none).
std::pair<char, std::size_t> unescape(std::string_view text) {
    if (text.size() < 2) return {0, 0};
    switch (text[1]) {
        case '"': return {'"', 2};
        case '\\': return {'\\', 2};
        case '/': return {'/', 2};
        case 'b': return {'\b', 2};
        case 'f': return {'\f', 2};
        case 'n': return {'\n', 2};
        case 'r': return {'\r', 2};
        case 't': return {'\t', 2};
        case 'u': break;
        default: return {0, 0};
    }
    // \u00XX with XX below 80: one ASCII byte, which needs no UTF-8 or surrogate rules.
    if (text.size() < 6 || text[2] != '0' || text[3] != '0') return {0, 0};
    const int high = hex_value(text[4]);
    const int low = hex_value(text[5]);
    if (high < 0 || high > 7 || low < 0) return {0, 0};
    return {static_cast<char>(high << 4 | low), 6};
}

// Appends a checked string's contents to `out`, undoing their escapes.
void append_unescaped(std::string& out, std::string_view text) {
    while (!text.empty()) {
        const std::size_t plain = std::min(text.find('\\'), text.size());
        out.append(text.data(), plain);
        text.remove_prefix(plain);
        if (text.empty()) break;
        const auto [byte, length] = unescape(text);
        out.push_back(byte);
        text.remove_prefix(length);
    }
}

// Copies a checked string into the empty `out`, undoing its escapes.
void copy_out(raw_string text, std::string& out) {
    if (text.escaped) {
        // Undoing escapes only ever shortens a string.
        out.reserve(text.inner.size());
        append_unescaped(out, text.inner);
    } else {
        out.assign(text.inner);
    }
}

// The text from the current position on; every read either consumes what it reads and returns
// true, or returns false, after which the cursor is not used again.
class cursor {
public:
    explicit cursor(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    bool at_end() const { return at_ == end_; }

    // Consumes `c` if the text goes on with it.
    bool skip(char c) {
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }

    // Consumes `literal` if the text goes on with it.
    bool skip(std::string_view literal) {
        if (left() < literal.size() || std::memcmp(at_, literal.data(), literal.size()) != 0)
            return false;
        at_ += literal.size();
        return true;
    }

    // The bytes up to the next quotation mark, and the mark: a tag, which holds no escape.
    bool read_up_to_quote(std::string_view& out) {
        const void* quote = std::memchr(at_, '"', left());
        if (quote == nullptr) return false;
        out = {at_, static_cast<const char*>(quote)};
        at_ = static_cast<const char*>(quote) + 1;
        return true;
    }

    // A string; the raw control characters and the escapes `unescape` leaves alone stop it.
    bool scan(raw_string& out) {
        if (!skip('"')) return false;
        const char* start = at_;
        bool escaped = false;
        while (true) {
            at_ += json_plain_prefix(rest());
            if (at_ == end_) return false;
            if (*at_ == '"') break;
            const std::size_t length = *at_ == '\\' ? unescape(rest()).second : 0;
            if (length == 0) return false;
            escaped = true;
            at_ += length;
        }
        out = {std::string_view(start, at_), escaped};
        ++at_;
        return true;
    }

    bool read(std::string& out) {
        raw_string text;
        if (!scan(text)) return false;
        copy_out(text, out);
        return true;
    }

    // The string the text ends with, unread: all up to the quotation mark before the final
    // closing brace, which is left to be read.
    bool take_final_string(std::string_view& out) {
        if (!skip('"') || !rest().ends_with("\"}")) return false;
        out = {at_, end_ - 2};
        at_ = end_ - 1;
        return true;
    }

    // Digits as the writer writes a u16: "0", or no leading zero and at most five. A sixth digit,
    // a fraction or an exponent stops the member that must follow.
    bool read(std::uint16_t& out) {
        if (skip('0')) {
            out = 0;
            return true;
        }
        std::uint32_t value = 0;
        const char* digit = at_;
        for (; digit != end_ && digit - at_ < 5 && *digit >= '0' && *digit <= '9'; ++digit)
            value = value * 10 + static_cast<std::uint32_t>(*digit - '0');
        if (digit == at_ || value > 65535) return false;
        at_ = digit;
        out = static_cast<std::uint16_t>(value);
        return true;
    }

    bool read(bool& out) {
        out = skip("true");
        return out || skip("false");
    }

    // [["name","value"],...]: every string checked before the first is copied, so that the list
    // is allocated once at its final size.
    bool read(header_list& out) {
        if (!skip('[')) return false;
        // Room for the fields of an ordinary request or reply without touching the heap.
        boost::container::small_vector<raw_string, 64> strings;
        if (!skip(']')) {
            do {
                raw_string name, value;
                if (!skip('[') || !scan(name) || !skip(',') || !scan(value) || !skip(']'))
                    return false;
                strings.push_back(name);
                strings.push_back(value);
            } while (skip(','));
            if (!skip(']')) return false;
        }
        out.reserve(strings.size() / 2);
        for (std::size_t i = 0; i < strings.size(); i += 2) {
            if (!strings[i].escaped && !strings[i + 1].escaped) {
                out.emplace_back(std::piecewise_construct, std::forward_as_tuple(strings[i].inner),
                                 std::forward_as_tuple(strings[i + 1].inner));
            } else {
                auto& [name, value] = out.emplace_back();
                copy_out(strings[i], name);
                copy_out(strings[i + 1], value);
            }
        }
        return true;
    }

private:
    std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }
    std::string_view rest() const { return {at_, end_}; }

    const char* at_;
    const char* end_;
};

// ,"<name>":<value> for field I of T: into `message`, or into `body` when that is the body and
// the caller takes it.
template <class T, std::size_t I>
bool read_member(cursor& in, T& message, taken_body* body) {
    if (!in.skip(",\"") || !in.skip(wire<T>::names[I]) || !in.skip("\":")) return false;
    if constexpr (I == body_field<T>) {
        if (body != nullptr) {
            body->taken = true;
            return in.take_final_string(body->text);
        }
    }
    return in.read(message.*std::get<I>(wire<T>::members));
}

}  // namespace

std::optional<Message> read_compact(std::string_view text, taken_body* body) {
    if (body != nullptr) *body = {};
    cursor in(text);
    std::string_view tag;
    if (!in.skip(R"({"type":")") || !in.read_up_to_quote(tag)) return std::nullopt;

    std::optional<Message> out;
    const bool read = with_tagged(tag, false, [&]<class T>() {
        T& message = std::get<T>(out.emplace(std::in_place_type<T>));
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (read_member<T, I>(in, message, body) && ...);
        }(std::make_index_sequence<field_count<T>>{});
    });
    const bool whole = read && in.skip('}') && in.at_end();
    // Outside strings the text is ASCII, so checking it whole checks the strings' UTF-8; a taken
    // body is the caller's to check.
    const bool taken = whole && body != nullptr && body->taken;
    const std::string_view checked = taken ? std::string_view(text.data(), body->text.data()) : text;
    if (!whole || !is_valid_utf8(checked)) out.reset();
    return out;
}

std::optional<Message> read_compact_in_place(std::span<char> text, body_place& body) {
    taken_body taken;
    auto message = read_compact(std::string_view(text.data(), text.size()), &taken);
    if (!message || !taken.taken) return message;
    const auto start = static_cast<std::size_t>(taken.text.data() - text.data());
    const auto size = base64_decode_in_place(text.subspan(start, taken.text.size()));
    if (!size) return std::nullopt;
    body = {start, *size, true};
    return message;
}

}  // namespace vexor::protocol::detail

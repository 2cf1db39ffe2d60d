// Writing messages: the exact compact JSON text, sized in one pass and written in a second.
#include "protocol/message.hpp"

#include "protocol/base64.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/wire_layout.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <tuple>
#include <utility>

namespace vexor::protocol {
namespace {

using detail::wire;

// A string field whose JSON text is the Base64 encoding of `bytes` (which never needs escaping).
struct base64_of {
    std::string_view bytes;
};

// A Base64 string field left out of the text: the writer stops after its opening quotation mark
// and goes on, from its closing one, in a second string.
struct base64_gap {};

constexpr std::size_t decimal_digits(std::uint16_t v) {
    std::size_t digits = 1;
    for (; v >= 10; v /= 10) ++digits;
    return digits;
}

// Room reserved beyond the size pass's count for escapes it does not count: quoted header
// values (entity tags, client hints) are common enough that their few backslashes should not
// cost a second allocation and a copy of the text.
constexpr std::size_t escape_room = 64;

// First pass: counts the bytes the write pass will produce if no string needs escaping. Strings
// are not read here: the long ones (Base64 bodies) never need escaping, and reading them twice
// would cost as much as their Base64 encoding; escapes use escape_room, or grow the text as it is
// written once that is used up.
class size_pass {
public:
    void raw(std::string_view text) { size_ += text.size(); }
    void value(std::string_view text) { size_ += text.size() + 2; }
    void value(std::uint16_t number) { size_ += decimal_digits(number); }
    void value(bool flag) { size_ += flag ? 4 : 5; }
    void value(base64_of body) { size_ += base64_encoded_size(body.bytes.size()) + 2; }
    void value(base64_gap) { size_ += 2; }
    void value(const header_list& headers) {
        size_ += 2 + (headers.empty() ? 0 : headers.size() - 1);
        for (const auto& [name, value] : headers)
            size_ += 3 + (name.size() + 2) + (value.size() + 2);
    }

    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 0;
};

// Second pass: writes into a string whose capacity the size pass's count (and escape_room) set,
// and after a base64_gap into `after_gap`; finish() cuts each to what was written. The string is
// lengthened as the writing goes, a step at a time (std::string zero-fills what it adds); a long
// string field is appended instead, its bytes copied once.
class write_pass {
public:
    explicit write_pass(std::string& out, std::string* after_gap = nullptr)
        : after_gap_(after_gap) {
        start(out);
    }

    void raw(std::string_view text) { put(text); }
    void value(std::string_view text) {
        if (text.size() > step) {
            finish();
            append_json_string(*out_, text);
            start(*out_);
            return;
        }
        char* end = write_json_string(at_, end_, text);
        if (end == nullptr) {
            ensure(json_string_size(text));
            end = write_json_string(at_, end_, text);
        }
        at_ = end;
    }
    void value(std::uint16_t number) {
        ensure(5);
        at_ = std::to_chars(at_, end_, number).ptr;
    }
    void value(bool flag) { put(flag ? "true" : "false"); }
    void value(base64_of body) {
        const std::size_t size = base64_encoded_size(body.bytes.size());
        ensure(size + 2);
        *at_++ = '"';
        base64_encode_to(body.bytes, at_);
        at_ += size;
        *at_++ = '"';
    }
    void value(base64_gap) {
        assert(after_gap_ != nullptr);
        put('"');
        finish();
        start(*std::exchange(after_gap_, nullptr));
        put('"');
    }
    void value(const header_list& headers) {
        put('[');
        bool first = true;
        for (const auto& [name, value] : headers) {
            if (!first) put(',');
            first = false;
            put('[');
            this->value(name);
            put(',');
            this->value(value);
            put(']');
        }
        put(']');
    }

    // Cuts the string being written to what has been written.
    void finish() { out_->resize(static_cast<std::size_t>(at_ - out_->data())); }

private:
    // Writes on at the end of `out`.
    void start(std::string& out) {
        out_ = &out;
        at_ = end_ = out.data() + out.size();
    }

    // Bytes the string is lengthened by at least, and the longest string field written in place.
    static constexpr std::size_t step = 4 * 1024;

    // Room for `size` more bytes, within the string's capacity where it holds them.
    void ensure(std::size_t size) {
        if (static_cast<std::size_t>(end_ - at_) >= size) return;
        const auto used = static_cast<std::size_t>(at_ - out_->data());
        std::size_t length = used + std::max(size, step);
        if (length > out_->capacity() && used + size <= out_->capacity()) length = out_->capacity();
        out_->resize(length);
        at_ = out_->data() + used;
        end_ = out_->data() + out_->size();
    }

    void put(char c) {
        ensure(1);
        *at_++ = c;
    }
    void put(std::string_view text) {
        ensure(text.size());
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }

    std::string* out_ = nullptr;
    std::string* after_gap_;
    char* at_ = nullptr;
    char* end_ = nullptr;
};

// {"type":"<tag>","<name>":<value>,...}: every field, in table order, no whitespace.
template <class Pass, std::size_t N, class... Values>
void emit_object(Pass& pass, std::string_view tag, const std::array<std::string_view, N>& names,
                 const Values&... values) {
    static_assert(sizeof...(Values) == N);
    pass.raw(R"({"type":")");
    pass.raw(tag);
    pass.raw("\"");
    std::size_t i = 0;
    ((pass.raw(",\""), pass.raw(names[i++]), pass.raw("\":"), pass.value(values)), ...);
    pass.raw("}");
}

// Runs `emit` once to size the text and once to write it, so a large body is never reallocated.
template <class Emit>
std::string render(const Emit& emit) {
    size_pass sizer;
    emit(sizer);
    std::string out;
    out.reserve(sizer.size() + escape_room);
    write_pass writer(out);
    emit(writer);
    writer.finish();
    assert(out.size() >= sizer.size());
    return out;
}

// render for a text with a base64_gap: the text before the gap's Base64 and the text after it.
// The size pass counts both; the part after a body is short, so the head simply reserves it all.
template <class Emit>
text_around_body render_around(const Emit& emit) {
    size_pass sizer;
    emit(sizer);
    text_around_body text;
    text.head.reserve(sizer.size() + escape_room);
    write_pass writer(text.head, &text.tail);
    emit(writer);
    writer.finish();
    assert(text.head.size() + text.tail.size() >= sizer.size());
    return text;
}

// The two messages that relay a body, `body` being base64_of or base64_gap.
template <class Pass, class Body>
void emit_proxy_response(Pass& pass, std::string_view request_id, std::uint16_t status,
                         const header_list& headers, Body body) {
    emit_object(pass, wire<ProxyResponse>::tag, wire<ProxyResponse>::names, request_id, status,
                headers, body);
}

template <class Pass, class Body>
void emit_proxy_request(Pass& pass, std::string_view request_id, std::string_view method,
                        std::string_view path, const header_list& headers, Body body) {
    emit_object(pass, wire<ProxyRequest>::tag, wire<ProxyRequest>::names, request_id, method, path,
                headers, body);
}

}  // namespace

std::string encode_message(const Message& message) {
    return std::visit(
        [](const auto& variant) {
            using T = std::decay_t<decltype(variant)>;
            return render([&](auto& pass) {
                std::apply(
                    [&](auto... member) {
                        emit_object(pass, wire<T>::tag, wire<T>::names, variant.*member...);
                    },
                    wire<T>::members);
            });
        },
        message);
}

std::string encode_proxy_response(std::string_view request_id, std::uint16_t status,
                                  const header_list& headers, std::string_view body) {
    return render([&](auto& pass) {
        emit_proxy_response(pass, request_id, status, headers, base64_of{body});
    });
}

text_around_body encode_proxy_response_around(std::string_view request_id, std::uint16_t status,
                                              const header_list& headers) {
    return render_around([&](auto& pass) {
        emit_proxy_response(pass, request_id, status, headers, base64_gap{});
    });
}

std::string encode_proxy_request(std::string_view request_id, std::string_view method,
                                 std::string_view path, const header_list& headers,
                                 std::string_view body) {
    return render([&](auto& pass) {
        emit_proxy_request(pass, request_id, method, path, headers, base64_of{body});
    });
}

text_around_body encode_proxy_request_around(std::string_view request_id, std::string_view method,
                                             std::string_view path, const header_list& headers) {
    return render_around([&](auto& pass) {
        emit_proxy_request(pass, request_id, method, path, headers, base64_gap{});
    });
}

std::string encode_websocket_message(std::string_view ws_id, std::string_view payload,
                                     bool is_binary) {
    return render([&](auto& pass) {
        emit_object(pass, wire<WebSocketMessage>::tag, wire<WebSocketMessage>::names, ws_id,
                    base64_of{payload}, is_binary);
    });
}

}  // namespace vexor::protocol

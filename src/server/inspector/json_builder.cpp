// The JSON builder: separators and the few value forms the API uses.
#include "server/inspector/json_builder.hpp"

#include "common/utc_time.hpp"
#include "protocol/base64.hpp"
#include "protocol/json_writer.hpp"

#include <cassert>
#include <charconv>
#include <utility>

namespace vexor::server::inspector {

// Appends JSON to one string, with separators worked out from two pieces of state: a stack with
// one flag per open container, and whether a key is waiting for its value. Each writer passes
// through here exactly once before it appends anything. A value after a key only clears the
// waiting mark, since the key has already placed the comma and marked the container as holding an
// item.
void json_builder::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;  // the text's one outer value
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
}

// The item is counted in the parent before the new level is pushed; the other way round, the comma
// would be decided by the new, empty container.
json_builder& json_builder::open(char bracket) {
    before_value();
    out_.push_back(bracket);
    has_items_.push_back(false);
    return *this;
}

json_builder& json_builder::close(char bracket) {
    assert(!has_items_.empty() && !after_key_);
    has_items_.pop_back();
    out_.push_back(bracket);
    return *this;
}

// For {"a":1,"b":2}, key a finds no item and writes no comma, 1 clears after_key_, and key b finds
// the flag set and writes the comma.
json_builder& json_builder::key(std::string_view name) {
    assert(!has_items_.empty() && !after_key_);
    before_value();
    protocol::append_json_string(out_, name);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

json_builder& json_builder::string(std::string_view text) {
    before_value();
    protocol::append_json_string(out_, text);
    return *this;
}

json_builder& json_builder::number(std::uint64_t value) {
    before_value();
    // The largest 64-bit value has 20 digits, so the conversion always fits and its error code can
    // be ignored.
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out_.append(text, end);
    return *this;
}

json_builder& json_builder::milliseconds(std::chrono::microseconds value) {
    before_value();
    char text[48];
    const double ms = static_cast<double>(value.count()) / 1000.0;
    // Fixed notation keeps trailing zeros and avoids exponents: 1500 microseconds become 1.500.
    const auto end = std::to_chars(text, text + sizeof text, ms, std::chars_format::fixed, 3).ptr;
    out_.append(text, end);
    return *this;
}

json_builder& json_builder::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

json_builder& json_builder::null() {
    before_value();
    out_ += "null";
    return *this;
}

json_builder& json_builder::time(std::chrono::system_clock::time_point at) {
    // string() does the separator step; calling before_value() here as well would write a second
    // comma in an array.
    return string(utc_time(at));
}

json_builder& json_builder::base64(std::string_view bytes) {
    before_value();
    out_.push_back('"');
    // An offset, not a pointer, because the resize may move the buffer. Base64 characters need no
    // JSON escaping, so they're written straight into place: 4 bytes take 8 characters.
    const std::size_t at = out_.size();
    out_.resize(at + protocol::base64_encoded_size(bytes.size()));
    protocol::base64_encode_to(bytes, out_.data() + at);
    out_.push_back('"');
    return *this;
}

std::string json_builder::take() {
    // An empty stack means every container has been closed. The exchange leaves out_ definitely
    // empty, so the builder can start another text.
    assert(has_items_.empty());
    after_key_ = false;
    return std::exchange(out_, {});
}

}  // namespace vexor::server::inspector

// A small writer of JSON texts for the inspector's API, on top of the project's string writer:
// commas placed by the writer, times as RFC 3339, bytes as Base64.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexor::server::inspector {

/// Builds one JSON text left to right. Values go where a value may go (after key() inside an
/// object, or as an item of an array); a misuse is an assert.
class json_builder {
public:
    json_builder& begin_object() { return open('{'); }
    json_builder& end_object() { return close('}'); }
    json_builder& begin_array() { return open('['); }
    json_builder& end_array() { return close(']'); }

    /// The name of the next member of the current object.
    json_builder& key(std::string_view name);

    json_builder& string(std::string_view text);
    json_builder& number(std::uint64_t value);
    /// A number with three decimals: milliseconds to the microsecond.
    json_builder& milliseconds(std::chrono::microseconds value);
    json_builder& boolean(bool value);
    json_builder& null();
    /// `at` in UTC as RFC 3339 with milliseconds: "2026-12-16T07:07:16.123Z".
    json_builder& time(std::chrono::system_clock::time_point at);
    /// `bytes` in padded standard Base64, as a string.
    json_builder& base64(std::string_view bytes);

    /// `text`, or null when it is empty.
    json_builder& string_or_null(std::string_view text) { return text.empty() ? null() : string(text); }

    /// The value, or null when there is none.
    json_builder& time(std::optional<std::chrono::system_clock::time_point> at) {
        return at ? time(*at) : null();
    }
    json_builder& number(std::optional<std::uint64_t> value) {
        return value ? number(*value) : null();
    }
    json_builder& milliseconds(std::optional<std::chrono::microseconds> value) {
        return value ? milliseconds(*value) : null();
    }

    /// The text built; the builder is empty afterwards.
    std::string take();

private:
    void before_value();
    json_builder& open(char bracket);
    json_builder& close(char bracket);

    std::string out_;
    std::vector<bool> has_items_;  // per open container: whether it holds an item yet
    bool after_key_ = false;
};

}  // namespace vexor::server::inspector

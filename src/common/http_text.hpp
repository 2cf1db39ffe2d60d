// Small pieces of HTTP/1.1 syntax that both programs need.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexor {

/// `c` in lower case when it is an ASCII capital letter; any other byte as it is (no locale).
constexpr char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// The answers of `predicate` for every byte value, for a lookup per byte where a byte is
/// checked on a hot path.
template <class Predicate>
constexpr std::array<bool, 256> byte_table(Predicate predicate) noexcept {
    std::array<bool, 256> table{};
    for (unsigned c = 0; c < table.size(); ++c) table[c] = predicate(static_cast<unsigned char>(c));
    return table;
}

/// `text` with its ASCII capital letters in lower case.
std::string to_lower(std::string_view text);

/// Lowers the ASCII capital letters of `text` in place.
void lower_in_place(std::string& text) noexcept;

/// True when `a` and `b` are equal ignoring ASCII letter case.
bool iequals(std::string_view a, std::string_view b) noexcept;

/// Fields that describe one connection rather than the message, in lower case. The client drops
/// exactly the ones its protocol names when it sends a request to the application; the server,
/// a proxy in its own right, also drops the legacy and message-framing fields that a relayed
/// request must not carry across (proxy-connection, trailer, expect).
inline constexpr std::string_view client_hop_by_hop[] = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te",         "trailers",   "transfer-encoding",  "upgrade"};
inline constexpr std::string_view server_hop_by_hop[] = {
    "connection",          "keep-alive", "proxy-connection", "proxy-authenticate",
    "proxy-authorization", "te",         "trailer",          "trailers",
    "transfer-encoding",   "upgrade",    "expect"};

/// True when `name` (any letter case) is one of `names`.
template <std::size_t N>
bool is_named(std::string_view name, const std::string_view (&names)[N]) noexcept {
    for (std::string_view known : names) {
        if (iequals(name, known)) return true;
    }
    return false;
}

/// True when `text` is a non-empty string of HTTP token characters (methods, field names).
bool is_http_token(std::string_view text) noexcept;

/// `text` without leading and trailing spaces and tabs.
std::string_view trim_whitespace(std::string_view text) noexcept;

/// The non-empty items of a comma-separated field value, trimmed.
std::vector<std::string_view> comma_items(std::string_view value);

}  // namespace vexor

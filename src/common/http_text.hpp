// Small pieces of HTTP/1.1 syntax that both programs need.
#pragma once

#include <string_view>
#include <vector>

namespace vexor {

/// True when `a` and `b` are equal ignoring ASCII letter case.
bool iequals(std::string_view a, std::string_view b) noexcept;

/// True when `text` is a non-empty string of HTTP token characters (methods, field names).
bool is_http_token(std::string_view text) noexcept;

/// `text` without leading and trailing spaces and tabs.
std::string_view trim_whitespace(std::string_view text) noexcept;

/// The non-empty items of a comma-separated field value, trimmed.
std::vector<std::string_view> comma_items(std::string_view value);

}  // namespace vexor

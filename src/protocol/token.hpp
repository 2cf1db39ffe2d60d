// Client tokens: UUIDs in the textual forms a client may store, and their one canonical form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexor::protocol {

/// The token in lowercase hyphenated form (36 characters) when `token` is a UUID written as 32 hex
/// digits, hyphenated 8-4-4-4-12, braced, or behind "urn:uuid:", in either letter case; nothing
/// for anything else.
std::optional<std::string> canonical_token(std::string_view token);

}  // namespace vexor::protocol

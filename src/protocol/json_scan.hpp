// Finding the bytes of a string that JSON makes escape: the writer's scan for what it must escape
// and the compact reader's scan for where a string ends.
#pragma once

#include <cstddef>
#include <string_view>

namespace vexor::protocol {

/// Length of the longest prefix of `text` that a JSON string holds as it is: bytes other than
/// '"', '\\' and U+0000..U+001F.
std::size_t json_plain_prefix(std::string_view text);

}  // namespace vexor::protocol

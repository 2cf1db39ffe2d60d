// The one condition a message string puts on its bytes: valid UTF-8.
#pragma once

#include <string_view>

namespace vexor::protocol {

/// True when `text` is valid UTF-8: no stray or missing continuation bytes, no overlong form, no
/// surrogate, nothing past U+10FFFF. A message string holding anything else makes the whole
/// text unreadable to the peer.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace vexor::protocol

// The JSON string writer behind every text we send: exact bytes, sized before they are written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexor::protocol {

/// Bytes that append_json_string adds for `text`, quotation marks included.
std::size_t json_string_size(std::string_view text);

/// Writes `text` as a JSON string (as append_json_string appends it) to the room [out, end) and
/// returns where it ends, or nullptr when it does not fit (the room's bytes are then unspecified).
char* write_json_string(char* out, char* end, std::string_view text);

/// Appends `text` as a JSON string: only '"', '\\' and U+0000..U+001F are escaped (\b \t \n \f \r
/// or \u00xx in lower-case hex); everything else, '/' and U+007F included, goes out as its bytes.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vexor::protocol

// UTF-8 validation through simdjson, which the receiving side checks with too.
#include "protocol/utf8.hpp"

#include <simdjson.h>

namespace vexor::protocol {

bool is_valid_utf8(std::string_view text) noexcept {
    return simdjson::validate_utf8(text.data(), text.size());
}

}  // namespace vexor::protocol

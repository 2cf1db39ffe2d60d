// Masking the credentials of a tunnel's basic auth in what the inspector records.
#pragma once

#include "protocol/message.hpp"

#include <string_view>

namespace vexor::server::inspector {

/// Whether a tunnel's visitors authenticate with basic auth, whose credentials records mask.
enum class basic_credentials { kept, masked };

/// What replaces the credentials of a masked Authorization field, after its scheme.
inline constexpr std::string_view masked_credentials = "[masked]";

/// Masks, in place, the value of every Authorization field (any letter case) whose scheme is
/// Basic: "Basic [masked]". True when one was masked.
bool mask_basic_credentials(protocol::header_list& fields);

}  // namespace vexor::server::inspector

// Lossy UTF-8 repair for text that must be valid UTF-8 before it is written as a text message.
#pragma once

#include <string>

namespace vexor::client {

/// `bytes` as valid UTF-8: each maximal invalid subpart (the longest prefix of a well-formed
/// sequence, or one stray byte) becomes U+FFFD. Valid input is returned as is, without a copy.
std::string repair_utf8(std::string bytes);

}  // namespace vexor::client

// UTF-8 repair: a vectorised validity check first, the byte-by-byte repair only when it fails.
#include "client/utf8.hpp"

#include <simdjson.h>

#include <cstddef>
#include <string_view>

namespace vexor::client {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at `text[at]`, or 0 when the byte there is the
// start of an invalid subpart; `subpart` is then the number of bytes that subpart covers.
std::size_t sequence_length(std::string_view text, std::size_t at, std::size_t& subpart) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        // Overlong forms and surrogates are excluded by narrowing the second byte's range.
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        subpart = 1;
        return 0;
    }
    std::size_t seen = 0;
    while (seen < needed) {
        const std::size_t next = at + 1 + seen;
        if (next >= text.size()) break;
        const auto byte = static_cast<unsigned char>(text[next]);
        if (byte < lower || byte > upper) break;
        lower = 0x80;
        upper = 0xBF;
        ++seen;
    }
    if (seen == needed) return needed + 1;
    subpart = seen + 1;
    return 0;
}

}  // namespace

std::string repair_utf8(std::string bytes) {
    if (simdjson::validate_utf8(bytes.data(), bytes.size())) return bytes;
    const std::string_view text(bytes);
    std::string repaired;
    repaired.reserve(text.size() + text.size() / 2);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t subpart = 0;
        if (const std::size_t length = sequence_length(text, at, subpart)) {
            repaired.append(text.substr(at, length));
            at += length;
        } else {
            repaired.append(replacement);
            at += subpart;
        }
    }
    return repaired;
}

}  // namespace vexor::client

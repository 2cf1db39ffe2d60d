// Reading a UUID token in any of its accepted textual forms.
#include "protocol/token.hpp"

#include "protocol/hex.hpp"

namespace vexor::protocol {
namespace {

// The 32 digits of `digits` in lower case, hyphenated 8-4-4-4-12; nothing if one is not hex.
std::optional<std::string> hyphenate(std::string_view digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const int value = hex_value(digits[i]);
        if (value < 0) return std::nullopt;
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(hex_digits[value]);
    }
    return out;
}

// 8-4-4-4-12 hexadecimal digits, canonicalised.
std::optional<std::string> from_hyphenated(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string digits;
    digits.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place) {
            if (text[i] != '-') return std::nullopt;
        } else {
            digits.push_back(text[i]);
        }
    }
    return hyphenate(digits);
}

}  // namespace

std::optional<std::string> canonical_token(std::string_view token) {
    switch (token.size()) {
        case 32: return hyphenate(token);
        case 36: return from_hyphenated(token);
        case 38:
            if (token.front() != '{' || token.back() != '}') return std::nullopt;
            return from_hyphenated(token.substr(1, 36));
        case 45:
            if (!token.starts_with("urn:uuid:")) return std::nullopt;
            return from_hyphenated(token.substr(9));
        default: return std::nullopt;
    }
}

}  // namespace vexor::protocol

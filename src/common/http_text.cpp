// HTTP tokens, ASCII letter case and comma-separated lists.
#include "common/http_text.hpp"

namespace vexor {
namespace {

// Evaluated at compile time to fill the table in is_http_token; separators, spaces, control
// characters and bytes from 0x80 up give false.
constexpr bool is_tchar(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string to_lower(std::string_view text) {
    std::string out(text);
    lower_in_place(out);
    return out;
}

void lower_in_place(std::string& text) noexcept {
    for (char& c : text) c = ascii_lower(c);
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    // Lowering never changes a length, so unequal sizes settle the answer, and b[i] below stays in
    // range.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool is_http_token(std::string_view text) noexcept {
    // A table: every field name of every relayed message passes through here.
    static constexpr auto tchars = byte_table(is_tchar);
    if (text.empty()) return false;
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be a negative index without the cast.
        if (!tchars[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

std::string_view trim_whitespace(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The items point into the memory behind `value` and must not outlive it. "a, ,b" gives "a" and
// "b": the middle piece trims to nothing and is skipped.
std::vector<std::string_view> comma_items(std::string_view value) {
    std::vector<std::string_view> items;
    while (!value.empty()) {
        const auto comma = value.find(',');
        if (auto item = trim_whitespace(value.substr(0, comma)); !item.empty()) {
            items.push_back(item);
        }
        // The last item has no comma after it; npos + 1 would wrap to 0 and take the same text
        // again, without end.
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    }
    return items;
}

}  // namespace vexor

// JSON string escaping with a size pass, so callers can reserve a message's final size once.
#include "protocol/json_writer.hpp"

#include "protocol/json_scan.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace vexor::protocol {
namespace {

// Extra bytes each byte needs when escaped: 0 for bytes written as they are.
constexpr std::array<std::uint8_t, 256> escape_extra = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 5;  // \u00xx
    for (char c : {'\b', '\t', '\n', '\f', '\r'}) table[static_cast<unsigned char>(c)] = 1;
    table['"'] = 1;
    table['\\'] = 1;
    return table;
}();

// Writes the escape of `c`, a byte that needs one, at `out`; returns its length (2 or 6).
std::size_t write_escape(char* out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    out[0] = '\\';
    switch (c) {
        case '"': out[1] = '"'; return 2;
        case '\\': out[1] = '\\'; return 2;
        case '\b': out[1] = 'b'; return 2;
        case '\t': out[1] = 't'; return 2;
        case '\n': out[1] = 'n'; return 2;
        case '\f': out[1] = 'f'; return 2;
        case '\r': out[1] = 'r'; return 2;
        default:
            std::memcpy(out + 1, "u00", 3);
            out[4] = hex[c >> 4];
            out[5] = hex[c & 0xf];
            return 6;
    }
}

// Hands `text` on as a JSON string holds it: each run that needs no escape to copy(run), and each
// byte that does to escape(byte, bytes from it to the end); stops when either returns false.
// Runs are at most a 4 KiB slice, so that copying one reads from the L1 cache what the scan has
// just brought in (measured faster than 2 KiB and than 16 KiB or more).
template <class Copy, class Escape>
bool escape_by_slices(std::string_view text, const Copy& copy, const Escape& escape) {
    constexpr std::size_t slice = 4 * 1024;
    while (!text.empty()) {
        const std::size_t plain = json_plain_prefix(text.substr(0, slice));
        if (!copy(text.substr(0, plain))) return false;
        text.remove_prefix(plain);
        if (plain == slice || text.empty()) continue;
        if (!escape(static_cast<unsigned char>(text.front()), text.size())) return false;
        text.remove_prefix(1);
    }
    return true;
}

}  // namespace

std::size_t json_string_size(std::string_view text) {
    std::size_t size = text.size() + 2;
    while (true) {
        text.remove_prefix(json_plain_prefix(text));
        if (text.empty()) return size;
        size += escape_extra[static_cast<unsigned char>(text.front())];
        text.remove_prefix(1);
    }
}

char* write_json_string(char* out, char* end, std::string_view text) {
    // From here on the room always holds the rest of the text as it is and a quotation mark.
    if (static_cast<std::size_t>(end - out) < text.size() + 2) return nullptr;
    *out++ = '"';
    const auto copy = [&](std::string_view run) {
        std::memcpy(out, run.data(), run.size());
        out += run.size();
        return true;
    };
    const auto escape = [&](unsigned char c, std::size_t rest) {
        // The escape, then the rest of the text and the closing quotation mark.
        if (static_cast<std::size_t>(end - out) < 1 + escape_extra[c] + rest) return false;
        out += write_escape(out, c);
        return true;
    };
    if (!escape_by_slices(text, copy, escape)) return nullptr;
    *out++ = '"';
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    escape_by_slices(
        text,
        [&](std::string_view run) {
            out.append(run);
            return true;
        },
        [&](unsigned char c, std::size_t) {
            char escape[6];
            out.append(escape, write_escape(escape, c));
            return true;
        });
    out.push_back('"');
}

}  // namespace vexor::protocol

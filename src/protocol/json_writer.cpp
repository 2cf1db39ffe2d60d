// JSON string escaping with a size pass, so callers can reserve a message's final size once.
#include "protocol/json_writer.hpp"

#include "protocol/json_scan.hpp"

#include <array>
#include <cstdint>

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

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Plain runs are appended whole, a 4 KiB slice at a time so that the copy reads from the L1
    // cache what the scan has just brought in (measured faster than 2 KiB and than 16 KiB or more).
    constexpr std::size_t slice = 4 * 1024;
    out.push_back('"');
    while (!text.empty()) {
        const std::size_t plain = json_plain_prefix(text.substr(0, slice));
        out.append(text.data(), plain);
        text.remove_prefix(plain);
        if (plain == slice || text.empty()) continue;
        const auto c = static_cast<unsigned char>(text.front());
        text.remove_prefix(1);
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\b': out.push_back('b'); break;
            case '\t': out.push_back('t'); break;
            case '\n': out.push_back('n'); break;
            case '\f': out.push_back('f'); break;
            case '\r': out.push_back('r'); break;
            default:
                out.append("u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xf]);
        }
    }
    out.push_back('"');
}

}  // namespace vexor::protocol

// JSON string escaping with a size pass, so callers can reserve a message's final size once.
#include "protocol/json_writer.hpp"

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
    for (unsigned char c : text) size += escape_extra[c];
    return size;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (escape_extra[c] == 0) continue;
        // Plain runs are appended whole: bodies are long and rarely need escaping.
        out.append(text.data() + run_start, i - run_start);
        run_start = i + 1;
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
    out.append(text.data() + run_start, text.size() - run_start);
    out.push_back('"');
}

}  // namespace vexor::protocol

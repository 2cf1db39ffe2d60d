// Whole numbers and byte counts as the server's command line and its tenants file write them.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vexor::server {

/// A whole decimal number within [low, high]; nothing for anything else ("+5", "1e3", "").
inline std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t low,
                                                 std::uint64_t high) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < low || value > high) return std::nullopt;
    return value;
}

/// A byte count: a whole decimal number, alone or followed at once by KiB, MiB or GiB, within
/// [low, high]; nothing for anything else ("1.5GiB", "64MB", "64 MiB").
inline std::optional<std::uint64_t> parse_byte_count(std::string_view text, std::uint64_t low,
                                                     std::uint64_t high) {
    struct unit {
        std::string_view suffix;
        std::uint64_t bytes;
    };
    static constexpr unit units[] = {{"KiB", 1u << 10}, {"MiB", 1u << 20}, {"GiB", 1u << 30}};
    std::uint64_t scale = 1;
    for (const unit& u : units) {
        if (text.ends_with(u.suffix)) {
            text.remove_suffix(u.suffix.size());
            scale = u.bytes;
            break;
        }
    }
    const auto count = parse_number(text, 0, high / scale);
    if (!count || *count * scale < low) return std::nullopt;
    return *count * scale;
}

}  // namespace vexor::server

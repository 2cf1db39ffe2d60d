// The option value checks.
#include "server/options/option_checks.hpp"

#include "server/options/counts.hpp"
#include "server/options/server_options.hpp"

#include <cctype>

namespace vexor::server {

// Decides which option values the parser accepts, through plain predicates and CLI11 validators
// built on them. The number and byte count validators call the same parse functions that later
// turn the text into a value, so text accepted here parses again under the same bounds.
bool valid_domain(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    // Runs one step past the end so that the last label is closed by the same test as one before a
    // dot. "a..b" and "a." both fail there with a label of length 0.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (label == 0 || label > 63) return false;
            label = 0;
            continue;
        }
        const char c = name[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        ++label;
    }
    return true;
}

bool is_listen_address(const std::string& value) {
    return parse_listen_address(value).has_value();
}

CLI::Validator number_validator(std::string type_name, std::uint64_t low, std::uint64_t high) {
    return value_validator(
        std::move(type_name),
        [low, high](const std::string& value) {
            return parse_number(value, low, high).has_value();
        },
        "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
}

CLI::Validator byte_count_validator(std::uint64_t low, std::uint64_t high, std::string what) {
    auto valid = [=](const std::string& value) { return parse_byte_count(value, low, high); };
    return value_validator("BYTES", [valid](const std::string& v) { return valid(v).has_value(); },
                           what + " (a whole number, alone or followed by KiB, MiB or GiB)");
}

CLI::Validator existing_file() { return CLI::ExistingFile.description(""); }

}  // namespace vexor::server

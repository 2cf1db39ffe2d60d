// The checks CLI11 runs on the server's option values as it parses them: each turns a value it
// refuses into a message that names what the option takes.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vexor::server {

/// True for a host name of dot-separated labels of letters, digits and hyphens.
bool valid_domain(std::string_view name);

/// True for "ADDR:PORT" as parse_listen_address takes it.
bool is_listen_address(const std::string& value);

/// Accepts the values that `valid` accepts; any other is "not <what>".
template <class Valid>
CLI::Validator value_validator(std::string type_name, Valid valid, std::string what) {
    return CLI::Validator(
        [valid, what](std::string& value) -> std::string {
            if (valid(value)) return {};
            return "Value " + value + " is not " + what;
        },
        "", std::move(type_name));
}

/// Accepts the whole numbers from `low` to `high`, shown as `type_name`.
CLI::Validator number_validator(std::string type_name, std::uint64_t low, std::uint64_t high);

/// Accepts the byte counts from `low` to `high`; any other value is "not <what>".
CLI::Validator byte_count_validator(std::uint64_t low, std::uint64_t high, std::string what);

/// The parser's check for an existing file, without the description the help would append to
/// the placeholder.
CLI::Validator existing_file();

}  // namespace vexor::server

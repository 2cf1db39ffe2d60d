// The values of a tenants file, one key at a time: their types, ranges and forms. Used by the
// file's reader only.
#pragma once

#include "server/tenants/policy.hpp"
#include "server/tenants/policy_file.hpp"

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexor::server::tenants {

/// Problems as they are found.
class problem_list {
public:
    /// Records `text` at `line`.
    void add(std::size_t line, std::string text) { problems_.push_back({line, std::move(text)}); }
    /// Records `text` at the line where `where` begins.
    void add(const toml::source_region& where, std::string text) {
        add(static_cast<std::size_t>(where.begin.line), std::move(text));
    }
    bool empty() const { return problems_.empty(); }
    /// The problems, in line order.
    std::vector<file_problem> take();

private:
    std::vector<file_problem> problems_;
};

/// What one table of the file sets; an unset key takes the value of [defaults], then the
/// built-in one.
struct table_settings {
    std::optional<double> requests_per_second;
    std::optional<std::uint32_t> burst;
    std::optional<double> visitor_requests_per_second;
    std::optional<std::uint32_t> max_connections;
    std::optional<std::uint64_t> max_body;
    std::optional<std::vector<credential>> basic_auth;
    std::optional<address_ranges> allow;
    std::optional<address_ranges> deny;
};

/// Reads `value` as the setting `key` into `settings` when `key` is one of table_settings's;
/// false for any other key. A bad value is a problem and leaves the setting unset.
bool read_setting(std::string_view key, const toml::node& value, const file_bounds& bounds,
                  table_settings& settings, problem_list& problems);

/// `value` as a token's digest (64 hex digits); nothing, and a problem, otherwise.
std::optional<token_digest> read_digest(const toml::node& value, problem_list& problems);

/// `value` as a reserved name: a DNS label in lower case, not all hex digits of the derived
/// names' length; nothing, and a problem, otherwise.
std::optional<std::string> read_reserved_name(const toml::node& value, const file_bounds& bounds,
                                              problem_list& problems);

/// The string of `value`; nothing, and the problem "`key` must be a string", otherwise.
std::optional<std::string_view> read_string(std::string_view key, const toml::node& value,
                                            problem_list& problems);

}  // namespace vexor::server::tenants

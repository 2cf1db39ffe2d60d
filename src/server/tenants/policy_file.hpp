// The tenants file: a TOML text read into a policy set, or the problems that keep it from being
// one, each with its line.
#pragma once

#include "server/tenants/policy.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexor::server::tenants {

/// What a tenants file is checked against, from the server's options.
struct file_bounds {
    std::uint64_t server_max_body = 0;     // the server's --max-body: no max_body above it
    std::size_t derived_name_length = 20;  // hex digits of the names derived from tokens
};

/// A problem with a tenants file at its 1-based `line` (0: the file as a whole).
struct file_problem {
    std::size_t line = 0;
    std::string text;

    bool operator==(const file_problem&) const = default;
};

/// A policy set, or every problem found, in line order.
using file_result = std::variant<std::shared_ptr<const policy_set>, std::vector<file_problem>>;

/// Reads a tenants file's text. Top-level tables: [defaults] (open, basic_auth, allow, deny,
/// requests_per_second, burst, visitor_requests_per_second, max_connections, max_body),
/// [[tenant]] (token_sha256, which is required, name, and every key of [defaults] but open), and
/// [revoked] (token_sha256, a list). Any other key, a value of the wrong type or out of range,
/// bad hex, a bad address range, a repeated token or name, a reserved name that is not a DNS
/// label or that looks like a derived name, a password hash not in Argon2id's string form, and a
/// max_body above the server's is a problem. A tenant's unset keys take [defaults]'s; the burst,
/// unset everywhere, is one second of the rate; a visitor's burst is two seconds of its rate.
/// Each set read gets a generation of its own. About 10 ms per 10,000 tenants.
file_result read_policy(std::string_view text, const file_bounds& bounds);

/// read_policy on the file at `path`; a file that cannot be read is a problem at line 0.
file_result load_policy_file(const std::string& path, const file_bounds& bounds);

}  // namespace vexor::server::tenants

// One value of a tenants file at a time.
#include "server/tenants/policy_values.hpp"

#include "server/options/counts.hpp"
#include "server/tenants/basic_credentials.hpp"
#include "server/tenants/password_hash.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexor::server::tenants {
namespace {

// Largest requests_per_second: far above what one server serves, low enough that a second of
// it stays exact in a double and fits a burst.
constexpr double largest_rate = 1e9;

// Used for keys and for the file's own text in problem messages.
std::string quoted(std::string_view key) {
    std::string out;
    out.reserve(key.size() + 2);
    out.append(1, '"').append(key).append(1, '"');
    return out;
}

// A number (integer or float) from 0 to largest_rate.
std::optional<double> read_rate(std::string_view key, const toml::node& value,
                                problem_list& problems) {
    // The type test keeps out whatever value() might convert. Integers do convert, so 5 and 5.0
    // read the same.
    const auto number = value.is_number() ? value.value<double>() : std::nullopt;
    // TOML has nan and inf as floats. A nan would pass both comparisons, so the finite test has to
    // catch it.
    if (!number || !std::isfinite(*number) || *number < 0 || *number > largest_rate) {
        problems.add(value.source(), quoted(key) + " must be a number from 0 to 1000000000");
        return std::nullopt;
    }
    return number;
}

// An integer from `low` to 4294967295.
std::optional<std::uint32_t> read_count(std::string_view key, const toml::node& value,
                                        std::int64_t low, problem_list& problems) {
    // A float is refused even when whole, such as 5.0.
    const auto number = value.is_integer() ? value.value<std::int64_t>() : std::nullopt;
    // Checked at 64 bits before narrowing: 4294967296 is a problem here, where a bare cast would
    // make it 0.
    if (!number || *number < low || *number > std::numeric_limits<std::uint32_t>::max()) {
        problems.add(value.source(), quoted(key) + " must be a whole number from " +
                                         std::to_string(low) + " to 4294967295");
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*number);
}

// A byte count, as a string ("47MiB") or an integer, at most the server's --max-body.
std::optional<std::uint64_t> read_max_body(const toml::node& value, const file_bounds& bounds,
                                           problem_list& problems) {
    std::optional<std::uint64_t> bytes;
    if (const auto* text = value.as_string()) {
        // Any size is let through at this point, so that one above the server's limit gets the
        // message about --max-body and not the one about form. "47MiB" is 47 * 1048576 = 49283072
        // bytes.
        bytes = parse_byte_count(text->get(), 0, std::numeric_limits<std::uint64_t>::max());
    } else if (const auto number = value.value_exact<std::int64_t>(); number && *number >= 0) {
        bytes = static_cast<std::uint64_t>(*number);
    }
    if (!bytes) {
        problems.add(value.source(), "\"max_body\" must be a byte count: a whole number, alone "
                                     "or followed by KiB, MiB or GiB (\"47MiB\")");
        return std::nullopt;
    }
    // Exactly the server's limit is allowed. Since resolve falls back to that same limit, no
    // policy ends up above it.
    if (*bytes > bounds.server_max_body) {
        problems.add(value.source(), "\"max_body\" is more than the server's --max-body (" +
                                         std::to_string(bounds.server_max_body) + " bytes)");
        return std::nullopt;
    }
    return bytes;
}

// Each string of an array, given to `read_one`; false, and a problem, when `value` is not an
// array of strings.
template <class ReadOne>
bool for_each_string(std::string_view key, const toml::node& value, problem_list& problems,
                     ReadOne read_one) {
    const auto* list = value.as_array();
    // is_homogeneous is false for an empty array, which is a list of no strings here.
    if (!list || !(list->empty() || list->is_homogeneous(toml::node_type::string))) {
        problems.add(value.source(), quoted(key) + " must be a list of strings");
        return false;
    }
    // The whole array was checked first, so as_string() is not null here, and a mixed list is
    // refused before `read_one` sees any of it.
    for (const toml::node& item : *list) read_one(item.as_string()->get(), item.source());
    return true;
}

// An empty list reads as ranges that are present but hold nothing, which in a tenant's table
// replaces those of [defaults], unlike leaving the key out.
std::optional<address_ranges> read_ranges(std::string_view key, const toml::node& value,
                                          problem_list& problems) {
    std::vector<address_range> ranges;
    bool good = for_each_string(key, value, problems, [&](std::string_view text, const auto& at) {
        if (auto range = parse_address_range(text)) {
            ranges.push_back(*range);
        } else {
            // Placed at the entry, not the list, so that a list spread over many lines points to
            // the right one.
            problems.add(at, quoted(text) + " in " + quoted(key) +
                                 " is not an address range (ADDRESS/BITS, with no bit set after "
                                 "the prefix)");
            good = false;
        }
    });
    if (!good) return std::nullopt;
    return address_ranges(std::move(ranges));
}

std::optional<std::vector<credential>> read_credentials(const toml::node& value,
                                                        problem_list& problems) {
    std::vector<credential> list;
    bool good = for_each_string("basic_auth", value, problems, [&](std::string_view text,
                                                                   const auto& at) {
        // The first colon ends the user name, so a name cannot contain one: "a:b:<hash>" reads as
        // user "a" with the hash "b:<hash>", which fails the form check.
        const auto colon = text.find(':');
        const std::string_view user = text.substr(0, colon);
        // Without a colon the whole text is the user and the hash is empty, which
        // valid_password_hash refuses for lack of its prefix.
        const std::string_view hash =
            colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
        // Taken as unsigned char so that the bytes of UTF-8 names, 0x80 and up, are not negative
        // and mistaken for control characters.
        const bool control = std::any_of(user.begin(), user.end(), [](unsigned char c) {
            return c < 0x20 || c == 0x7f;
        });
        // Checks the hash's form only. No Argon2 work is done while loading, however many users
        // there are.
        if (user.empty() || control || !valid_password_hash(hash)) {
            problems.add(at, "\"basic_auth\" entries must be \"user:<hash>\" with a user name and "
                             "an Argon2id hash (see vexor-server hash-password)");
            good = false;
        } else if (std::any_of(list.begin(), list.end(),
                               [&](const credential& c) { return c.user == user; })) {
            problems.add(at, "user " + quoted(user) + " is listed twice in \"basic_auth\"");
            good = false;
        } else {
            // Copies, because the views point into the parsed document, which does not outlive the
            // read. The user's hash is made once here and kept with the name.
            list.push_back({std::string(user), std::string(hash), user_hash(user)});
        }
    });
    if (!good) return std::nullopt;
    return list;
}

}  // namespace

std::vector<file_problem> problem_list::take() {
    // Problems do not arrive in line order: toml++ walks a table by key, and those about repeated
    // entries come last. The stable sort keeps problems of one line in the order they were found.
    std::stable_sort(problems_.begin(), problems_.end(),
                     [](const file_problem& a, const file_problem& b) { return a.line < b.line; });
    return std::move(problems_);
}

// The answer tells whether the key is known, not whether its value was good: a bad value still
// gives true, with its problem added.
bool read_setting(std::string_view key, const toml::node& value, const file_bounds& bounds,
                  table_settings& settings, problem_list& problems) {
    if (key == "requests_per_second") {
        settings.requests_per_second = read_rate(key, value, problems);
    } else if (key == "burst") {
        // From 1, the same floor that resolve gives a derived burst.
        settings.burst = read_count(key, value, 1, problems);
    } else if (key == "visitor_requests_per_second") {
        settings.visitor_requests_per_second = read_rate(key, value, problems);
    } else if (key == "max_connections") {
        // From 0, which stands for any number of connections.
        settings.max_connections = read_count(key, value, 0, problems);
    } else if (key == "max_body") {
        settings.max_body = read_max_body(value, bounds, problems);
    } else if (key == "basic_auth") {
        settings.basic_auth = read_credentials(value, problems);
    } else if (key == "allow") {
        settings.allow = read_ranges(key, value, problems);
    } else if (key == "deny") {
        settings.deny = read_ranges(key, value, problems);
    } else {
        // Adds no problem, because only the caller knows which table to name in it.
        return false;
    }
    return true;
}

std::optional<std::string_view> read_string(std::string_view key, const toml::node& value,
                                            problem_list& problems) {
    // The view points into the node, so it is valid only as long as the parsed document.
    if (const auto* text = value.as_string()) return std::string_view(text->get());
    problems.add(value.source(), quoted(key) + " must be a string");
    return std::nullopt;
}

// Serves both a tenant's key and each item of the [revoked] list, which share the key name used in
// the messages.
std::optional<token_digest> read_digest(const toml::node& value, problem_list& problems) {
    const auto text = read_string("token_sha256", value, problems);
    if (!text) return std::nullopt;
    auto digest = parse_token_digest(*text);
    if (!digest) {
        problems.add(value.source(), "\"token_sha256\" must be 64 hex digits (see vexor-server "
                                     "tenant-hash)");
    }
    return digest;
}

std::optional<std::string> read_reserved_name(const toml::node& value, const file_bounds& bounds,
                                              problem_list& problems) {
    const auto name = read_string("name", value, problems);
    if (!name) return std::nullopt;
    // Spelled out as ASCII ranges, so the locale has no say and upper case is refused, not folded.
    const auto inner = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The empty test comes first because front() and back() need a character. 63 is the longest
    // DNS label. "a--b" passes, while "-a" and "a-" do not.
    const bool label = !name->empty() && name->size() <= 63 && inner(name->front()) &&
                       inner(name->back()) &&
                       std::all_of(name->begin(), name->end(),
                                   [&](char c) { return inner(c) || c == '-'; });
    if (!label) {
        problems.add(value.source(), "\"name\" must be 1 to 63 lower-case letters, digits and "
                                     "inner hyphens");
        return std::nullopt;
    }
    const bool hex = std::all_of(name->begin(), name->end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    // Such a name could equal the one derived from another tenant's token. With a length of 20,
    // "deadbeefdeadbeefdead" is refused, while "deadbeef", or any 20 characters with a letter past
    // f, passes.
    if (hex && name->size() == bounds.derived_name_length) {
        problems.add(value.source(), "\"name\" must not be " +
                                         std::to_string(bounds.derived_name_length) +
                                         " hex digits, the form of the names derived from tokens");
        return std::nullopt;
    }
    return std::string(*name);
}

}  // namespace vexor::server::tenants

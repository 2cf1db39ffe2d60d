// The tenants file's tables, the tenants' settings over [defaults], and the checks that span
// entries (repeated tokens and names).
#include "server/tenants/policy_file.hpp"

#include "common/regular_file.hpp"
#include "server/tenants/basic_auth.hpp"
#include "server/tenants/policy_values.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace vexor::server::tenants {
namespace {

// Shared by all reads in the process, and atomic so that concurrent reads get different numbers. A
// policy_view refreshes only when the numbers differ, so two sets with the same one would leave a
// view on the old set.
std::atomic<std::uint64_t> last_generation{0};

// A [[tenant]] table as read, before [defaults] fills in what it leaves unset.
struct tenant_entry {
    // Set for every stored entry: read_tenant drops a table whose token it could not read.
    token_digest token;
    // Left unset, it makes the policy's name empty, which means the name derived from the token.
    std::optional<std::string> name;
    table_settings settings;
    std::size_t line = 0;
    // The line of the name's value, which can be far below the table's own line in a long entry.
    std::size_t name_line = 0;
};

// The file's tables as read.
struct document {
    // Closed unless the file says otherwise, so a file without [defaults] admits listed tokens
    // only.
    bool open = false;
    table_settings defaults;
    std::vector<tenant_entry> tenants;
    std::vector<token_digest> revoked;
};

std::size_t line_of(const toml::source_region& where) { return where.begin.line; }

// Points at the key, not its value. `where` ends the sentence, such as "in [revoked]".
void unknown_key(const toml::key& key, std::string_view where, problem_list& problems) {
    problems.add(key.source(), "unknown key \"" + std::string(key.str()) + "\" " +
                                   std::string(where));
}

void read_defaults(const toml::node& node, const file_bounds& bounds, document& doc,
                   problem_list& problems) {
    const auto* table = node.as_table();
    if (!table) {
        problems.add(node.source(), "\"defaults\" must be a table ([defaults])");
        return;
    }
    for (const auto& [key, value] : *table) {
        if (key.str() == "open") {
            // value_exact takes a TOML boolean only, so 1 or "true" is a problem instead of being
            // converted.
            if (const auto open = value.value_exact<bool>()) {
                doc.open = *open;
            } else {
                problems.add(value.source(), "\"open\" must be true or false");
            }
        } else if (!read_setting(key.str(), value, bounds, doc.defaults, problems)) {
            unknown_key(key, "in [defaults]", problems);
        }
    }
}

void read_tenant(const toml::table& table, const file_bounds& bounds, document& doc,
                 problem_list& problems) {
    tenant_entry entry;
    entry.line = line_of(table.source());
    std::optional<token_digest> token;
    bool has_token = false;
    for (const auto& [key, value] : table) {
        if (key.str() == "token_sha256") {
            // Kept apart from `token` so that a malformed hash is not also reported as a missing
            // one.
            has_token = true;
            token = read_digest(value, problems);
        } else if (key.str() == "name") {
            entry.name = read_reserved_name(value, bounds, problems);
            entry.name_line = line_of(value.source());
        } else if (!read_setting(key.str(), value, bounds, entry.settings, problems)) {
            unknown_key(key, "in [[tenant]]", problems);
        }
    }
    if (!has_token) problems.add(table.source(), "[[tenant]] needs a \"token_sha256\"");
    if (!token) return;  // a problem already; the tenant's other keys were checked all the same
    entry.token = *token;
    doc.tenants.push_back(std::move(entry));
}

void read_tenants(const toml::node& node, const file_bounds& bounds, document& doc,
                  problem_list& problems) {
    const auto* list = node.as_array();
    // Once this holds, as_table() cannot be null in the loop below. A single [tenant] table is not
    // an array and is refused here.
    if (!list || !list->is_array_of_tables()) {
        problems.add(node.source(), "\"tenant\" must be tables, each under [[tenant]]");
        return;
    }
    doc.tenants.reserve(list->size());
    for (const toml::node& table : *list) read_tenant(*table.as_table(), bounds, doc, problems);
}

void read_revoked(const toml::node& node, document& doc, problem_list& problems) {
    const auto* table = node.as_table();
    if (!table) {
        problems.add(node.source(), "\"revoked\" must be a table ([revoked])");
        return;
    }
    for (const auto& [key, value] : *table) {
        if (key.str() != "token_sha256") {
            unknown_key(key, "in [revoked]", problems);
            continue;
        }
        const auto* list = value.as_array();
        if (!list) {
            problems.add(value.source(), "\"token_sha256\" in [revoked] must be a list of hashes");
            continue;
        }
        for (const toml::node& item : *list) {
            // A bad hash is reported and the rest of the list is still read, so one load shows all
            // of them.
            if (auto token = read_digest(item, problems)) doc.revoked.push_back(*token);
        }
    }
}

// A tenant's settings over [defaults] over the built-in values.
tenant_policy resolve(const table_settings& own, const table_settings& defaults,
                      const file_bounds& bounds) {
    // What counts is whether a setting is present, not its value. A tenant's max_connections of 0
    // over a default of 100 gives 0, any number, and its empty basic_auth list lifts the default
    // credentials. Lists are replaced whole, never merged.
    const auto pick = [](const auto& mine, const auto& common, auto fallback) {
        return mine ? *mine : common ? *common : fallback;
    };
    tenant_policy out;
    out.tunnel_rate.per_second = pick(own.requests_per_second, defaults.requests_per_second, 0.0);
    // Rounded up and at least 1, so that a slow rate still has room for one request: 2.5 per
    // second gives 3, and both 0.2 and an unset rate give 1.
    const double second_of_rate = std::max(1.0, std::ceil(out.tunnel_rate.per_second));
    // A burst in [defaults] goes before the derived one, even for a tenant with a rate of its own:
    // rate 10 over a default burst of 50 gets 50, not 10.
    out.tunnel_rate.burst = pick(own.burst, defaults.burst, second_of_rate);
    out.visitor_rate.per_second = pick(own.visitor_requests_per_second,
                                       defaults.visitor_requests_per_second, 0.0);
    // No key sets this one: 2.5 per second gives 5, and 0.3 gives 1.
    out.visitor_rate.burst = std::max(1.0, std::ceil(2 * out.visitor_rate.per_second));
    out.max_connections = pick(own.max_connections, defaults.max_connections, std::uint32_t{0});
    out.max_body = pick(own.max_body, defaults.max_body, bounds.server_max_body);
    out.basic_auth = pick(own.basic_auth, defaults.basic_auth, std::vector<credential>{});
    // Computed from the list just picked, so it must follow that line.
    out.users_key = users_key_of(out.basic_auth);
    out.rules.allow = pick(own.allow, defaults.allow, address_ranges{});
    out.rules.deny = pick(own.deny, defaults.deny, address_ranges{});
    return out;
}

// The set the document describes; repeated tokens and names are problems.
std::shared_ptr<policy_set> build(document& doc, const file_bounds& bounds,
                                  problem_list& problems) {
    auto set = std::make_shared<policy_set>();
    set->open = doc.open;
    set->defaults = resolve({}, doc.defaults, bounds);
    set->tenants.reserve(doc.tenants.size());
    // The first entry that `same` holds for, found only to name its line in a problem.
    const auto first = [&doc](auto same) -> const tenant_entry& {
        return *std::find_if(doc.tenants.begin(), doc.tenants.end(), same);
    };
    for (tenant_entry& entry : doc.tenants) {
        if (set->tenants.contains(entry.token)) {
            const auto& earlier = first([&](const auto& e) { return e.token == entry.token; });
            problems.add(entry.line, "the same \"token_sha256\" as the tenant at line " +
                                         std::to_string(earlier.line));
            // Skips the name as well, so a repeated table does not reserve anything.
            continue;
        }
        tenant_policy policy = resolve(entry.settings, doc.defaults, bounds);
        if (entry.name) {
            // emplace leaves an existing reservation alone and answers false. The entry still goes
            // into the set, which does not matter since the problem keeps the set from being
            // returned.
            if (!set->reserved.emplace(*entry.name, entry.token).second) {
                const auto& earlier = first([&](const auto& e) { return e.name == entry.name; });
                problems.add(entry.name_line, "the name \"" + *entry.name +
                                                  "\" is reserved already at line " +
                                                  std::to_string(earlier.name_line));
            }
            policy.name = *entry.name;
        }
        set->tenants.emplace(entry.token, std::move(policy));
    }
    // A token revoked twice collapses into one without a problem. A token may also be both a
    // tenant's and revoked: policy_for looks here first, so revocation wins.
    set->revoked.insert(doc.revoked.begin(), doc.revoked.end());
    return set;
}

}  // namespace

file_result read_policy(std::string_view text, const file_bounds& bounds) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        // A syntax error stands alone, since without a parsed tree there is nothing further to
        // check.
        return std::vector<file_problem>{
            {line_of(error.source()), std::string(error.description())}};
    }
    document doc;
    problem_list problems;
    for (const auto& [key, value] : root) {
        if (key.str() == "defaults") {
            read_defaults(value, bounds, doc, problems);
        } else if (key.str() == "tenant") {
            read_tenants(value, bounds, doc, problems);
        } else if (key.str() == "revoked") {
            read_revoked(value, doc, problems);
        } else {
            unknown_key(key, "at the top level", problems);
        }
    }
    // Runs even when problems were found already, so that repeated tokens and names are reported
    // along with them.
    auto set = build(doc, bounds, problems);
    if (!problems.empty()) return problems.take();
    // Only a set that is returned takes a number, and the first gets 1. It must be set here,
    // before the set becomes const.
    set->generation = ++last_generation;
    return std::shared_ptr<const policy_set>(std::move(set));
}

file_result load_policy_file(const std::string& path, const file_bounds& bounds) {
    auto text = read_regular_file(path);
    if (!text) {
        return std::vector<file_problem>{{0, "cannot read " + path + ": " +
                                                 text.error().message()}};
    }
    return read_policy(*text, bounds);
}

}  // namespace vexor::server::tenants

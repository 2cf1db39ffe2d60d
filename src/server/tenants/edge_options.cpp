// --tenants, --proxy-protocol and --trusted-proxy.
#include "server/tenants/edge_options.hpp"

#include <CLI/CLI.hpp>

namespace vexor::server::tenants {

// Registers the edge options with the parser, then turns the collected proxy texts into ranges.
// The parser writes through references to options, so that object must outlive parsing.
// finish_edge_options comes after it, when the texts are complete and checked.
void add_edge_options(CLI::App& app, edge_options& options) {
    app.add_option("--tenants", options.tenants_file,
                   "Tenants file (TOML): names, basic auth, address rules and limits per token; "
                   "re-read on SIGHUP, a bad file keeps the one in force")
        ->type_name("FILE")
        ->check(CLI::ExistingFile.description(""));
    app.add_flag_callback(
        "--proxy-protocol", [&options] { options.proxy = proxy_protocol::required; },
        "Every public connection begins with a PROXY protocol header (v1 or v2) that gives the "
        "visitor's address");
    app.add_option("--trusted-proxy", options.trusted_proxy_texts,
                   "Take the visitor's address from X-Forwarded-For when the peer is in this "
                   "range; may be repeated")
        ->type_name("CIDR")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                // An empty string tells CLI11 the value is valid; any other text is the error it
                // reports.
                if (parse_address_range(value)) return {};
                return "Value " + value + " is not an address range (203.0.113.0/24, ::1)";
            },
            "", "CIDR"));
}

void finish_edge_options(edge_options& options) {
    std::vector<address_range> ranges;
    for (const std::string& text : options.trusted_proxy_texts) {
        // Dereferenced without a test because the option's validator has already parsed the same
        // text; a text added by another route must be checked first.
        ranges.push_back(*parse_address_range(text));
    }
    // With no texts this is an empty set, which contains no address.
    options.trusted_proxies = address_ranges(std::move(ranges));
}

}  // namespace vexor::server::tenants

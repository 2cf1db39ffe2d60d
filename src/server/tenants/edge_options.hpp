// The server options of the tenants room: the tenants file, and where the visitor's address comes
// from behind a balancer.
#pragma once

#include "server/tenants/address_range.hpp"

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace vexor::server::tenants {

/// What PROXY protocol headers a public listener expects.
enum class proxy_protocol : bool { off, required };

/// The tenants options of the command line.
struct edge_options {
    std::string tenants_file;  // empty: no tenants file, every token as the allow list says
    proxy_protocol proxy = proxy_protocol::off;  // on: every public connection begins with one
    address_ranges trusted_proxies;  // peers whose X-Forwarded-For names the visitor
    std::vector<std::string> trusted_proxy_texts;  // as given, for the ranges above
};

/// Adds --tenants, --proxy-protocol and --trusted-proxy to `app`, filling `options` as it parses
/// (call finish_edge_options once parsing is over).
void add_edge_options(CLI::App& app, edge_options& options);

/// Turns the parsed texts (already checked by the parser) into their ranges.
void finish_edge_options(edge_options& options);

}  // namespace vexor::server::tenants

// Routing by Host and path: which requests belong to a tunnel and which are the server's own.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace vexor::server {

/// A request for the server itself (bare domain, an IP address, any other name).
struct own_host {
    bool operator==(const own_host&) const = default;
};

/// A request for the tunnel `name` (lower case).
struct tunnel_host {
    std::string name;
    bool operator==(const tunnel_host&) const = default;
};

using host_route = std::variant<own_host, tunnel_host>;

/// The route of a request whose Host field is `host`: "<name>.<domain>" with a single label as
/// name, any port, any letter case (one trailing dot allowed) is tunnel `name`; anything else is
/// the server's own. `domain` is in lower case.
host_route route_host(std::string_view host, std::string_view domain);

/// What the server's own paths are.
enum class own_path {
    tunnel_endpoint,  // /ws: where tunnel clients connect
    health,           // /healthz
    index,            // /
    not_found,
};

/// The own path that request target `target` names (its query is ignored).
own_path route_own_path(std::string_view target);

}  // namespace vexor::server

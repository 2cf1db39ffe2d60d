// Routing by Host and path: which requests belong to a tunnel and which are the server's own, and
// which name no host clearly enough to be served at all.
#pragma once

#include "protocol/message.hpp"

#include <optional>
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

/// The parts of an authority without userinfo: host (a registered name, an IPv4 address, or an
/// IPv6 one in brackets) and port (digits, possibly none).
struct authority_parts {
    std::string_view host;
    std::string_view port;
    bool operator==(const authority_parts&) const = default;
};

/// `text` taken apart as host [":" port]; nothing when it is not that, or its port is not a port
/// (not only digits, or over 65535).
std::optional<authority_parts> split_authority(std::string_view text);

/// A request that names no host clearly: answered 400 with `detail`.
struct bad_host {
    std::string_view detail;
    bool operator==(const bad_host&) const = default;
};

using request_route = std::variant<own_host, tunnel_host, bad_host>;

/// The route of an HTTP/`version` request for `target` with `fields`: one Host field at most,
/// and one in HTTP/1.1, with a valid value. An absolute-form target routes by its own authority
/// (which holds no userinfo), and when both it and Host name a tunnel, they name the same one;
/// any other target routes by Host.
request_route route_request(unsigned version, std::string_view target,
                            const protocol::header_list& fields, std::string_view domain);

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

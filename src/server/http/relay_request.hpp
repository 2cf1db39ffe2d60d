// A visitor's request as the tunnel client receives it: which fields go on, and what the server
// adds about the visitor.
#pragma once

#include "protocol/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexor::server {

/// What the server adds about the visitor's connection.
struct forwarding {
    std::string_view client_address;  // the visitor's IP address
    std::string_view scheme;          // the public scheme, "http" or "https"
    std::optional<std::uint16_t> rewrite_host_port;  // --rewrite-host: the tunnel's local port
};

/// True when `name`, in any letter case, is a field that concerns only one connection (the
/// hop-by-hop fields, Transfer-Encoding and Expect, which this server carries out itself).
bool is_connection_field(std::string_view name);

/// True when `name` is a connection field or one of the names that `options` (the items of the
/// message's Connection fields) lists.
bool is_dropped_field(std::string_view name, const std::vector<std::string_view>& options);

/// True when `name` reads as a field that says where a request came from: Forwarded, X-Real-IP
/// or X-Forwarded-For, -Host, -Proto, -Port, -Prefix, -Server, in any letter case and with '_'
/// for any '-' (which CGI-style frameworks read as the same name). Only the server sets these.
bool is_forwarding_field(std::string_view name);

/// The items of every Connection field of `fields`.
std::vector<std::string_view> connection_options(const protocol::header_list& fields);

/// The pairs relayed for a visitor's fields, in arrival order and with the names as received:
/// connection fields, the fields that Connection names, fields whose name or value is not valid
/// UTF-8, and the visitor's forwarding fields are left out, except that the values of its
/// X-Forwarded-For (spelt so) come first in the server's. X-Forwarded-For (the visitor's own
/// values, then its address), X-Forwarded-Proto and X-Forwarded-Host (the Host as received) are
/// appended. With a rewrite port, Host becomes "localhost:<port>".
protocol::header_list relayed_headers(const protocol::header_list& fields,
                                      const forwarding& context);

/// The path relayed for request target `target`: an origin-form target with the bytes a URL may
/// not hold there percent-encoded; an absolute-form one reduced to its path and query; nothing for
/// any other form, or a target that is not valid UTF-8.
std::optional<std::string> relayed_path(std::string_view target);

/// A relayed path split into the path and the query without its "?".
std::pair<std::string, std::string> split_path_query(std::string_view path);

}  // namespace vexor::server

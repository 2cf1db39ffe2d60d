// The URLs the server hands out: each tunnel's public URL, and the one clients connect to.
#pragma once

#include "server/options/server_options.hpp"

#include <string>
#include <string_view>

namespace vexor::server {

/// The public URL of tunnel `name`: scheme, "://", name, ".", domain, and ":port" unless the port
/// is the scheme's default.
std::string public_url(const server_options& options, std::string_view name);

/// The server URL a client passes to `vexor start --server`: wss when the listener serves TLS or
/// public URLs are https, else ws; the domain; and the public port unless it is the scheme's
/// default.
std::string client_server_url(const server_options& options);

}  // namespace vexor::server

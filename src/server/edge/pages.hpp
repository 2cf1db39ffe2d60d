// What the server says by itself: small HTML pages.
#pragma once

#include <string>
#include <string_view>

namespace vexor::server {

/// `text` with &, <, >, " and ' written as HTML character references.
std::string html_escape(std::string_view text);

/// The server's home page: what it is and the command that connects a client to it.
std::string index_page(std::string_view client_server_url);

/// The page for a tunnel name that has no connected client.
std::string unknown_tunnel_page(std::string_view name);

/// A page for an error status of the server's own making, with one sentence of `detail`.
std::string error_page(unsigned status, std::string_view detail);

}  // namespace vexor::server

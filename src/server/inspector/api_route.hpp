// Which of the inspector's endpoints a request for the server's own host names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace vexor::server::inspector {

/// The inspector's endpoints (docs/INSPECTOR.md), "GET" standing for GET or HEAD.
enum class endpoint {
    page,          // GET /inspect/ and its files: `file` names which
    add_slash,     // GET /inspect: answered 308 to /inspect/ (the cookie's path)
    login,         // POST /inspect/login, form field "token"
    logout,        // POST /inspect/logout
    session,       // GET /inspect/api/session
    exchanges,     // GET /inspect/api/exchanges?limit=N
    exchange,      // GET /inspect/api/exchanges/ID
    replay,        // POST /inspect/api/exchanges/ID/replay
    events,        // GET /inspect/api/events
    websockets,    // GET /inspect/api/websockets?limit=N
    websocket,     // GET /inspect/api/websockets/ID
    tunnels,       // GET /inspect/api/tunnels (the operator)
    close_tunnel,  // DELETE /inspect/api/tunnels/NAME (the operator)
    bad_request,   // a query that does not parse: `error` says why (400)
    wrong_method,  // a known path with another method: `allow` lists its methods (405)
    not_found,     // anything else under /inspect/ (404)
};

/// A request's endpoint and what its path and query say.
struct inspect_route {
    endpoint what = endpoint::not_found;
    std::string file;    // page: the file's name, "" for the page itself
    std::uint64_t id = 0;  // exchange, replay, websocket: the record's id
    std::string tunnel;  // close_tunnel: its name; else ?tunnel=NAME (the operator's choice)
    std::size_t limit = std::numeric_limits<std::size_t>::max();  // ?limit=N
    std::string_view allow;  // wrong_method
    std::string_view error;  // bad_request
};

/// True when `target` is /inspect or lies under /inspect/: the inspector's, on the bare domain.
bool is_inspect_target(std::string_view target);

/// The route of a request with `method` for `target` (see is_inspect_target). Query members
/// other than limit and tunnel are ignored; limit is a whole number of at least 1; tunnel a
/// tunnel name (lower-case letters, digits and inner hyphens).
inspect_route route_inspect(std::string_view method, std::string_view target);

}  // namespace vexor::server::inspector

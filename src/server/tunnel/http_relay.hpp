// The forward step for a plain request to a tunnel this node holds: the request as a
// proxy_request, the reply as the visitor is to get it.
#pragma once

#include "common/byte_buffer.hpp"
#include "server/budget/body_room.hpp"
#include "server/http/request_reader.hpp"
#include "server/options/server_options.hpp"
#include "server/tunnel/tunnel.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace vexor::server {

/// What the relay takes from the connection besides the request.
struct relay_context {
    std::string_view visitor;  // the visitor's address, for the forwarding fields
    std::string id;            // the request_id, unique for the server's life
    bool keep_alive = true;    // the visitor's connection goes on after the reply
};

/// The application's reply framed for the visitor, or why the server answers instead.
struct relay_answer {
    unsigned status = 0;      // the application's; the server's own 502, 503 or 504 otherwise
    std::string head;         // the reply's head; empty when the server answers
    body_bytes body;          // the reply's whole body, as the application sent it
    std::string_view detail;  // the server's own answer: why
};

/// Relays `request` for `path` (its body read and held by `room`, which the body's message lets
/// go once written to the tunnel) through `target`, counted in `in_flight` while it waits for
/// the reply, at most the request time-out.
boost::asio::awaitable<relay_answer> relay_http(tunnel& target, visitor_request& request,
                                                std::string_view path, body_room room,
                                                const relay_context& context,
                                                const server_options& options,
                                                std::atomic<std::size_t>& in_flight);

}  // namespace vexor::server

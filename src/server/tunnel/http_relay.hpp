// The forward step for a plain request to a tunnel this node holds, on each side of
// tunnel::exchange: the request as a proxy_request, the reply as the visitor is to get it.
#pragma once

#include "common/byte_buffer.hpp"
#include "common/outgoing_message.hpp"
#include "server/budget/body_room.hpp"
#include "server/http/request_reader.hpp"
#include "server/options/server_options.hpp"
#include "server/tunnel/tunnel.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vexor::server {

/// What the relay takes from the connection besides the request.
struct relay_context {
    std::string_view visitor;  // the visitor's address, for the forwarding fields
    std::string_view id;       // the request_id, unique for the server's life
    bool keep_alive = true;    // the visitor's connection goes on after the reply
};

/// The application's reply framed for the visitor, or why the server answers instead.
struct relay_answer {
    unsigned status = 0;      // the application's; the server's own 502, 503 or 504 otherwise
    std::string head;         // the reply's head; empty when the server answers
    body_bytes body;          // the reply's whole body, as the application sent it
    std::string_view detail;  // the server's own answer: why
};

/// `request` for `path` as the proxy_request that `target` sends its client; its body (read, and
/// held by `room`) goes along and is let go once written to the tunnel.
outgoing_message relayed_message(const tunnel& target, visitor_request& request,
                                 std::string_view path, body_room room,
                                 const relay_context& context, const server_options& options);

/// What the visitor gets for `event` (whose body it takes), the tunnel's answer to `request`: the
/// reply framed for the visitor's connection, or the server's own 502 (no reply to pass on, or one
/// over --max-body), 503 (no room for it) or 504 (none in time).
relay_answer answer_of(reply_event& event, const visitor_request& request,
                       const relay_context& context, std::uint64_t max_body);

}  // namespace vexor::server

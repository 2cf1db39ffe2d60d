// A visitor's request through a tunnel and back.
#include "server/tunnel/http_relay.hpp"

#include "common/outgoing_message.hpp"
#include "protocol/message.hpp"
#include "server/http/relay_request.hpp"
#include "server/http/reply_framing.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace vexor::server {
namespace {

constexpr std::string_view too_large_detail =
    "The application's reply is larger than this server relays.";

}  // namespace

// The encoder writes the text that goes before and after the body; the body itself is moved out of
// `request`, which is left without it.
outgoing_message relayed_message(const tunnel& target, visitor_request& request,
                                 std::string_view path, body_room room,
                                 const relay_context& context, const server_options& options) {
    const forwarding fields{context.visitor, options.public_scheme,
                            options.rewrite_host ? std::optional(target.local_port())
                                                 : std::nullopt};
    auto around = protocol::encode_proxy_request_around(context.id, request.method, path,
                                                        relayed_headers(request.fields, fields));
    // The body goes along with its message, which lets it go once written to the tunnel.
    body_bytes relayed = body_bytes::whole(std::move(request.body));
    // An empty room needs no hold. Otherwise the shared pointer keeps the room taken for as long
    // as the message's body carries it.
    if (room.size() > 0) relayed.hold = std::make_shared<body_room>(std::move(room));
    return outgoing_message(std::move(around.head), std::move(relayed), std::move(around.tail));
}

// The cases that return have set their own status; those that break share the 502 at the end. An
// application's status is copied just when its head could be framed, so a failed reply cannot leak
// it.
relay_answer answer_of(reply_event& event, const visitor_request& request,
                       const relay_context& context, std::uint64_t max_body) {
    relay_answer out;
    switch (event.what) {
        case reply_event::kind::response: {
            const std::size_t size = event.body.view().size();
            // A body of exactly `max_body` bytes passes: with a limit of 1000, 1000 bytes are
            // relayed and 1001 become a 502. A body that did not decode skips this test and gets
            // the "could not be read" answer.
            if (event.body_valid && size > max_body) {
                out.detail = too_large_detail;
                break;
            }
            if (event.body_valid) {
                const reply_context framing{request.method, request.version, context.keep_alive};
                // Framing depends on the visitor's method, version and keep-alive as well as on
                // the body's size. When it yields no head, control falls through to the 502.
                auto head = relayed_reply_head(event.response.status, event.response.headers,
                                               size, framing);
                if (head) {
                    out.status = event.response.status;
                    out.head = std::move(*head);
                    out.body = std::move(event.body);
                    return out;
                }
            }
            out.detail = "The application's reply through the tunnel could not be read.";
            break;
        }
        // The tunnel's reader threw this reply away before it was decoded; the visitor reads the
        // same text as for a decoded body over the limit.
        case reply_event::kind::too_large: out.detail = too_large_detail; break;
        case reply_event::kind::no_room:
            out.status = 503;
            out.detail = "The server is holding as many request and reply bodies as it may.";
            return out;
        case reply_event::kind::timed_out:
            out.status = 504;
            out.detail = "The application did not answer in time.";
            return out;
        case reply_event::kind::tunnel_gone:
            out.detail = "The tunnel closed before the application answered.";
            break;
    }
    out.status = 502;
    return out;
}

}  // namespace vexor::server

// Replays: the recorded request goes through the tunnel as a visitor's would, and its answer is
// recorded as a new exchange.
#include "server/inspector/replay.hpp"

#include "common/outgoing_message.hpp"
#include "server/inspector/exchange_tap.hpp"
#include "server/relay_request.hpp"
#include "server/server_state.hpp"
#include "server/tunnel.hpp"

namespace vexor::server::inspector {

boost::asio::awaitable<std::uint64_t> replay_exchange(server_state& state,
                                                      std::shared_ptr<tunnel> target,
                                                      replay_request request,
                                                      std::string_view visitor) {
    exchange_tap tap(target->watched(), tapped_request{visitor, request.method, request.target,
                                                       request.headers, request.replay_of});
    const std::uint64_t id = tap.id();
    tap.request_body(request.body);
    // plan_replay gives an origin-form target only.
    const std::string path = relayed_path(request.target).value_or(request.target);
    const server_options& options = state.options;
    const forwarding context{visitor, options.public_scheme,
                             options.rewrite_host ? std::optional(target->local_port())
                                                  : std::nullopt};
    const std::string request_id = state.next_id();
    auto around = protocol::encode_proxy_request_around(
        request_id, request.method, path, relayed_headers(request.headers, context));
    outgoing_message message(std::move(around.head),
                             body_bytes::whole(byte_buffer::copy_of(request.body)),
                             std::move(around.tail));
    tap.forwarded();
    ++state.requests_in_flight;
    reply_event event =
        co_await target->exchange(request_id, std::move(message), options.request_timeout);
    --state.requests_in_flight;
    switch (event.what) {
        case reply_event::kind::response:
            if (event.body_valid) {
                tap.reply(event.response.status, event.response.headers, event.body.view());
                tap.answered();
            } else {
                tap.own_reply(502, "The application's reply through the tunnel could not be read.");
            }
            break;
        case reply_event::kind::too_large:
            tap.own_reply(502, "The application's reply is larger than this server relays.");
            break;
        case reply_event::kind::no_room:
            tap.own_reply(503, "The server is holding as many request and reply bodies as it "
                               "may; try again shortly.");
            break;
        case reply_event::kind::timed_out:
            tap.own_reply(504, "The application did not answer in time.");
            break;
        case reply_event::kind::tunnel_gone:
            tap.own_reply(502, "The tunnel closed before the application answered.");
            break;
    }
    co_return id;
}

}  // namespace vexor::server::inspector

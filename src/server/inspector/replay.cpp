// Replays: the recorded request goes through the tunnel's HTTP relay as a visitor's would, and
// its answer is recorded as a new exchange.
#include "server/inspector/replay.hpp"

#include "server/edge/server_state.hpp"
#include "server/http/relay_request.hpp"
#include "server/inspector/exchange_tap.hpp"
#include "server/tunnel/http_relay.hpp"
#include "server/tunnel/tunnel.hpp"

namespace vexor::server::inspector {

// Takes a planned replay through the tunnel's relay in one coroutine. A tap opened on the target
// first is told of each step in turn: the request body, the hand-over, the reply and the final
// answer. The coroutine waits only for the tunnel's reply; answer_of then makes an answer of the
// event, which here only decides what the tap is told last.
boost::asio::awaitable<std::uint64_t> replay_exchange(server_state& state,
                                                      std::shared_ptr<tunnel> target,
                                                      replay_request replayed,
                                                      std::string_view visitor) {
    // The tap is given the method, target and headers before they are moved into the request
    // below.
    exchange_tap tap(target->watched(), tapped_request{visitor, replayed.method, replayed.target,
                                                       replayed.headers, replayed.replay_of});
    const std::uint64_t id = tap.id();
    tap.request_body(replayed.body);
    visitor_request request;
    request.method = std::move(replayed.method);
    request.target = std::move(replayed.target);
    request.fields = std::move(replayed.headers);
    request.body = byte_buffer::copy_of(replayed.body);
    // plan_replay gives an origin-form target only.
    const std::string path = relayed_path(request.target).value_or(request.target);
    const std::string request_id = state.next_id();
    // visitor is a view and state a reference, neither copied into the coroutine's frame, so the
    // caller keeps both alive until it finishes.
    const relay_context context{visitor, request_id, true};
    outgoing_message message =
        relayed_message(*target, request, path, body_room(), context, state.options);
    tap.forwarded();
    ++state.requests_in_flight;
    reply_event event =
        co_await target->exchange(request_id, std::move(message), state.options.request_timeout);
    --state.requests_in_flight;
    tap.replied();
    if (event.what == reply_event::kind::response && event.body_valid) {
        tap.reply(event.response.status, event.response.headers, event.body.view());
    }
    const relay_answer answer = answer_of(event, request, context, state.options.max_body);
    // An empty head marks an answer of the server's own, recorded by its status and detail.
    if (answer.head.empty()) {
        tap.own_reply(answer.status, answer.detail);
    } else {
        tap.answered();
    }
    co_return id;
}

}  // namespace vexor::server::inspector

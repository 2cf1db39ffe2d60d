// The HTTP/1.1 side of the public port and of the internal listener: one request at a time per
// connection, each through the pipeline read head -> route -> admit -> forward -> write reply ->
// record. The connection reads, writes and sequences; each step is a function of its own room.
#include "server/edge/connection.hpp"

#include "server/edge/visitor_connection.hpp"

#include "common/asio_aliases.hpp"
#include "common/console.hpp"
#include "common/eager_write.hpp"
#include "common/runtime.hpp"
#include "server/budget/body_room.hpp"
#include "server/cluster/node_forward.hpp"
#include "server/cluster/node_link.hpp"
#include "server/cluster/node_splice.hpp"
#include "server/edge/body_intake.hpp"
#include "server/edge/host_routing.hpp"
#include "server/edge/listener.hpp"
#include "server/edge/pages.hpp"
#include "server/edge/router.hpp"
#include "server/edge/websocket_handshake.hpp"
#include "server/http/relay_request.hpp"
#include "server/http/reply_framing.hpp"
#include "server/http/request_reader.hpp"
#include "server/ops/exchange_log.hpp"
#include "server/tunnel/http_relay.hpp"
#include "server/tunnel/tunnel_client.hpp"
#include "server/tunnel/tunnel_stream.hpp"
#include "server/tunnel/websocket_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <variant>

namespace vexor::server {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::string_view html_type = "text/html; charset=utf-8";

asio::awaitable<void> serve_moved(beast::tcp_stream stream, std::shared_ptr<server_state> state,
                                  std::string peer, beast::flat_buffer buffer,
                                  request_reader reader, route where, bool body_refused,
                                  listener_kind kind);

}  // namespace

template <class Stream>
asio::awaitable<void> visitor_connection<Stream>::serve(std::optional<request_reader> carried,
                                                        std::optional<route> carried_route) {
    bool first = !carried;
    for (;;) {
        next outcome;
        if (carried) {
            outcome = co_await handle(*carried, std::move(carried_route));
            carried.reset();
        } else {
            outcome = co_await read_and_handle(first);
            first = false;
        }
        if (outcome == next::handed_over || outcome == next::ended) co_return;
        if (outcome == next::close) break;
    }
    co_await close();
}

template <class Stream>
auto visitor_connection<Stream>::read_and_handle(bool first) -> asio::awaitable<next> {
    // A keep-alive connection may idle between requests; once a request begins, its head must be
    // complete within the head time-out, as must the first request of a connection.
    if (buffer_.size() == 0) {
        tcp().expires_after(first ? options().head_timeout : options().idle_timeout);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(head_read_size),
                                                        use_tuple);
        if (ec) co_return next::ended;  // closed, reset, or silent for too long
        buffer_.commit(n);
    }
    if (!first) tcp().expires_after(options().head_timeout);

    request_reader reader(max_request_head, options().max_body);
    // A head that came whole is parsed here: reading it would only post its completion.
    error_code ec;
    buffer_.consume(reader.put(buffer_.data(), ec));
    if (ec == http::error::need_more) {
        auto [read_ec, n] = co_await http::async_read_header(stream_, buffer_, reader, use_tuple);
        ec = read_ec;
    }
    // With body_limit the head is complete but announces a body over the limit, which is never
    // read: the connection closes after the answer.
    body_refused_ = ec == http::error::body_limit;
    // The parser refuses a length over the limit before the framing is looked at.
    const visitor_request& request = reader.get();
    const framing_verdict framing =
        body_refused_ ? check_framing(request.version, request.fields) : reader.framing();
    if (framing != framing_verdict::sound || (ec && !body_refused_)) {
        co_return co_await refuse_head(ec, framing, reader);
    }
    co_return co_await handle(reader, std::nullopt);
}

// Answers a head that cannot be served, and closes: what follows it on the connection is never
// read as a request.
template <class Stream>
auto visitor_connection<Stream>::refuse_head(error_code ec, framing_verdict framing,
                                             request_reader& reader)
    -> asio::awaitable<next> {
    if (framing != framing_verdict::sound) {
        const bool unknown = framing == framing_verdict::not_implemented;
        co_return co_await error_reply(
            unknown ? 501 : 400,
            unknown ? "The request body has a transfer coding this server does not decode."
                    : "The request's Transfer-Encoding does not tell where its body ends.",
            reader, false);
    }
    if (ec == http::error::header_limit) {
        co_return co_await error_reply(431, "The request head is too large.", reader, false);
    }
    if (ec.category() == make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_return co_await error_reply(400, "The request is not valid HTTP/1.1.", reader, false);
    }
    co_return next::close;
}

// Routes the request once (a request that moved threads brings its route along), moves the
// connection to its tunnel's thread when the route reaches one elsewhere, then serves the route.
template <class Stream>
auto visitor_connection<Stream>::handle(request_reader& reader, std::optional<route> carried)
    -> asio::awaitable<next> {
    route where;
    if (carried) {
        where = std::move(*carried);
    } else {
        where = route_by_head(reader.get());
        // Only a name no tunnel here has is looked up in the cluster.
        if (auto* unknown = std::get_if<unknown_route>(&where); unknown && state_->cluster) {
            where = co_await find_holder(std::move(unknown->name), *state_->cluster);
        }
    }
    if (const auto* target = local_tunnel(where)) {
        if (move_to((*target)->get_executor(), reader, where)) co_return next::handed_over;
    }
    co_return co_await std::visit([&](auto& way) { return serve_route(reader, way); }, where);
}

template <class Stream>
route visitor_connection<Stream>::route_by_head(const visitor_request& request) const {
    const routing_context context{options(), state_->tunnels, state_->cluster_secret};
    return kind_ == listener_kind::nodes ? route_node_request(request, context)
                                         : route_visitor_request(request, context);
}

// A plain connection whose tunnel lives on another thread moves to that thread, taking the
// request in hand and its route along: a keep-alive visitor then reaches its tunnel without a
// hand-off per request. A TLS connection cannot leave the thread its session state lives on; the
// tunnel takes its requests across threads instead. False when the connection stays here.
template <class Stream>
bool visitor_connection<Stream>::move_to(const asio::any_io_executor& owner,
                                         request_reader& reader, route& where) {
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        return false;
    } else {
        if (running_on(owner)) return false;
        error_code ec;
        auto& socket = tcp().socket();
        const auto protocol = socket.local_endpoint(ec).protocol();
        if (ec) return false;
        const int descriptor = socket.release(ec);
        if (ec) return false;
        asio::ip::tcp::socket moved(owner);
        moved.assign(protocol, descriptor, ec);
        if (ec) {
            ::close(descriptor);
            return true;  // the connection is gone either way
        }
        asio::co_spawn(owner,
                       serve_moved(beast::tcp_stream(std::move(moved)), state_, std::move(peer_),
                                   std::move(buffer_), std::move(reader), std::move(where),
                                   body_refused_, kind_),
                       print_failure("A connection failed: "));
        return true;
    }
}

template <class Stream>
auto visitor_connection<Stream>::serve_route(request_reader& reader, tunnel_route& where)
    -> asio::awaitable<next> {
    return serve_tunnel(reader, std::move(where.target), visitor_of(reader), exchange_path::tunnel);
}

template <class Stream>
auto visitor_connection<Stream>::serve_route(request_reader& reader, relayed_route& where)
    -> asio::awaitable<next> {
    // The node fields go no further than this node.
    std::erase_if(reader.get().fields,
                  [](const auto& field) { return is_node_field(field.first); });
    return serve_tunnel(reader, std::move(where.target), where.visitor,
                        exchange_path::relayed_from_node);
}

// A request for a tunnel held here: a WebSocket upgrade becomes a relay of its own; any other
// request is relayed and answered on this connection. (Neither this nor the routes above are
// coroutines: a plain request's way costs no frames but the step's own.)
template <class Stream>
auto visitor_connection<Stream>::serve_tunnel(request_reader& reader,
                                              std::shared_ptr<tunnel> target,
                                              std::string_view visitor, exchange_path path)
    -> asio::awaitable<next> {
    if (target->tenancy()) return serve_guarded(reader, std::move(target), visitor, path);
    if (!is_websocket_upgrade(reader.get())) {
        return relay_through(reader, std::move(target), visitor, path);
    }
    return relay_websocket(reader, std::move(target), visitor);
}

template <class Stream>
auto visitor_connection<Stream>::relay_websocket(request_reader& reader,
                                                 std::shared_ptr<tunnel> target,
                                                 std::string_view visitor)
    -> asio::awaitable<next> {
    tcp().expires_never();
    // The relay is a task of its own: the connection's frames, its read buffer and the parser
    // end here instead of being held for the WebSocket's whole life. A client sends no frame
    // before the handshake's answer, so nothing read is left behind.
    const auto executor = stream_.get_executor();
    asio::co_spawn(executor,
                   relay_visitor_websocket(std::move(stream_), std::move(reader.get()),
                                           std::move(target), state_, std::string(visitor)),
                   [hold = std::move(hold_)](std::exception_ptr e) {  // counted while it lasts
                       print_failure("A relayed WebSocket failed: ")(e); });
    co_return next::handed_over;
}

// Admits the request's body, relays it through the tunnel, writes the reply and records the
// exchange, whichever answered it.
template <class Stream>
auto visitor_connection<Stream>::relay_through(request_reader& reader,
                                               std::shared_ptr<tunnel> target,
                                               std::string_view visitor, exchange_path path)
    -> asio::awaitable<next> {
    visitor_request& request = reader.get();
    exchange_summary exchange =
        exchange_summary::begin(path, target->name(), request.method, request.target, {}, visitor);
    // With --inspect off there is no watch, and the tap of an earlier exchange has ended.
    if (auto* watch = target->watched()) {
        record_ = inspector::exchange_tap(watch, {visitor, request.method, request.target,
                                                  request.fields});
    }
    const auto relayed = relayed_path(request.target);
    if (!relayed && !body_refused_) {
        const refusal not_a_path{400, "The request target is not a path.", {}};
        co_return co_await own_answer(reader, exchange, not_a_path, reader.keep_alive());
    }
    body_room room = room_for_body(visitor);
    if (auto refused =
            co_await admit_body(stream_, buffer_, reader, room, options(), body_refused_)) {
        co_return co_await own_answer(reader, exchange, *refused, false);
    }

    const bool keep_alive = reader.keep_alive();
    const std::string id = state_->next_id();
    const relay_context context{visitor, id, keep_alive};
    record_.request_body(request.body.view());
    outgoing_message message =
        relayed_message(*target, request, *relayed, std::move(room), context, options());
    record_.forwarded();
    ++state_->requests_in_flight;
    reply_event event =
        co_await target->exchange(id, std::move(message), options().request_timeout);
    --state_->requests_in_flight;
    record_.replied();
    if (event.what == reply_event::kind::response && event.body_valid) {
        record_.reply(event.response.status, event.response.headers, event.body.view());
    }
    relay_answer answer = answer_of(event, request, context, options().max_body);
    if (answer.head.empty()) {
        const refusal own =
            answer.status == 503 ? busy_refusal() : refusal{answer.status, answer.detail, {}};
        co_return co_await own_answer(reader, exchange, own, keep_alive);
    }
    const bool with_body = reply_has_body(answer.status, request.method);
    const std::string_view body = with_body ? answer.body.view() : std::string_view{};
    const bool written = co_await write(answer.head, body);
    if (written) {
        record_.answered();
    } else {
        record_.abandoned("The visitor's connection ended before the reply was written.");
    }
    exchange.status = answer.status;
    exchange.bytes = body.size();
    record(exchange);
    co_return written && keep_alive ? next::keep_going : next::close;
}

// Relays a visitor's request to the node that holds its tunnel, and passes its reply on as it
// comes. The owner serves it as its own visitor's. A WebSocket upgrade goes on a connection of
// its own, which is joined to the visitor's once the owner accepts it.
template <class Stream>
auto visitor_connection<Stream>::serve_route(request_reader& reader, node_route& where)
    -> asio::awaitable<next> {
    visitor_request& request = reader.get();
    const bool upgrade = is_websocket_upgrade(request);
    const bool keep_alive = !upgrade && reader.keep_alive();
    exchange_summary exchange = exchange_summary::begin(exchange_path::node, where.name,
                                                        request.method, request.target,
                                                        where.owner.address, visitor_of(reader));
    if (where.owner.address.empty()) {
        // The registry still names a node whose heartbeat is gone; its clients are on their way
        // to other nodes.
        const refusal silent{502, "The node that holds this tunnel is not answering.", {}};
        co_return co_await own_answer(reader, exchange, silent, keep_alive);
    }
    body_room room = room_for_body(exchange.visitor);
    if (!upgrade) {
        if (auto refused =
                co_await admit_body(stream_, buffer_, reader, room, options(), body_refused_)) {
            co_return co_await own_answer(reader, exchange, *refused, false);
        }
    }
    state_->metrics.cross_node_relays.fetch_add(1, std::memory_order_relaxed);
    const node_forward_context context{where.name, exchange.visitor, state_->cluster_secret,
                                       where.owner};
    std::optional<node_reply> answer =
        co_await forward_to_node(stream_.get_executor(), request, context, options(), upgrade);
    room.reset();
    if (!answer) {
        state_->cluster->owner_unreachable(where.name);
        const refusal unreachable{502, "The node that holds this tunnel cannot be reached.", {}};
        co_return co_await own_answer(reader, exchange, unreachable, keep_alive);
    }
    if (answer->status == 421) {
        state_->cluster->forget(where.name);
        co_return co_await reply(404, html_type, unknown_tunnel_page(where.name), reader,
                                 keep_alive);
    }
    exchange.status = answer->status;
    if (upgrade && answer->status == 101) {
        record(exchange);
        // The owner's answer, and whatever it sent after it, goes first to the visitor.
        const auto executor = stream_.get_executor();
        asio::co_spawn(executor,
                       splice_with_node(make_byte_stream(std::move(stream_)),
                                        beast::tcp_stream(std::move(answer->upstream->socket())),
                                        std::move(buffer_), std::move(answer->upstream->buffer())),
                       print_failure("A WebSocket relayed to another node failed: "));
        co_return next::handed_over;
    }
    const reply_writer writer = [this](std::string_view bytes) { return write(bytes, {}); };
    const bool written = co_await pass_on_reply(*answer, writer, options().head_timeout);
    exchange.bytes = written ? answer->body_size : 0;
    record(exchange);
    if (written && answer->keep_alive && !upgrade) keep_upstream(std::move(answer->upstream));
    // The owner framed its reply for this visitor's request: its keep-alive is the visitor's.
    co_return written && answer->keep_alive && keep_alive ? next::keep_going : next::close;
}

namespace {

// The rest of a connection that moved to its tunnel's thread with a request in hand.
asio::awaitable<void> serve_moved(beast::tcp_stream stream, std::shared_ptr<server_state> state,
                                  std::string peer, beast::flat_buffer buffer,
                                  request_reader reader, route where, bool body_refused,
                                  listener_kind kind) {
    plain_connection visitor(std::move(stream), std::move(state), std::move(peer),
                             kind, std::move(buffer), body_refused);
    co_await visitor.serve(std::move(reader), std::move(where));
}

}  // namespace

asio::awaitable<void> serve_visitor(beast::tcp_stream stream, std::shared_ptr<server_state> state,
                                    std::string peer) {
    plain_connection visitor(std::move(stream), std::move(state), std::move(peer),
                             listener_kind::visitors);
    co_await visitor.serve();
}

asio::awaitable<void> serve_node_visitor(beast::tcp_stream stream,
                                         std::shared_ptr<server_state> state, std::string peer) {
    plain_connection visitor(std::move(stream), std::move(state), std::move(peer),
                             listener_kind::nodes);
    co_await visitor.serve();
}

asio::awaitable<void> serve_visitor(beast::ssl_stream<beast::tcp_stream> stream,
                                    std::shared_ptr<server_state> state, std::string peer) {
    tls_connection visitor(std::move(stream), std::move(state), std::move(peer),
                           listener_kind::visitors);
    co_await visitor.serve();
}

}  // namespace vexor::server

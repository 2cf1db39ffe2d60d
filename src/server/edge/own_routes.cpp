// The server's own answers on a visitor connection: its pages, health, metrics and the clients'
// /ws on the public port, probes and metrics for other nodes, unknown tunnels and refusals.
#include "common/any_stream.hpp"
#include "common/asio_aliases.hpp"
#include "common/console.hpp"
#include "server/cluster/node_link.hpp"
#include "server/edge/host_routing.hpp"
#include "server/edge/pages.hpp"
#include "server/edge/visitor_connection.hpp"
#include "server/edge/websocket_handshake.hpp"
#include "server/cluster/node_splice.hpp"
#include "server/http/relay_request.hpp"
#include "server/inspector/api_route.hpp"
#include "server/inspector/inspect_api.hpp"
#include "server/ops/metrics.hpp"
#include "server/options/public_urls.hpp"
#include "server/tunnel/probe_answer.hpp"
#include "server/tunnel/tunnel_client.hpp"
#include "server/tunnel/tunnel_stream.hpp"
#include "server/tunnel/websocket_relay.hpp"

namespace vexor::server {
namespace {

constexpr std::string_view html_type = "text/html; charset=utf-8";

}  // namespace

// The overloads of serve_route are chosen by the type of the route. This one tries the optional
// paths first, metrics and the inspector, and then the fixed ones of route_own_path, which knows
// neither and would answer not_found for them.
template <class Stream>
auto visitor_connection<Stream>::serve_route(request_reader& reader, own_route&)
    -> asio::awaitable<next> {
    const visitor_request& request = reader.get();
    // An absolute-form target names the path after its authority.
    const std::string path = relayed_path(request.target).value_or(request.target);
    // With metrics switched off the path falls through to the checks below, like any other path.
    if (options().metrics && path == metrics_path) co_return co_await metrics(reader);
    if (state_->inspector && inspector::is_inspect_target(path)) {
        co_return co_await inspect(reader, peer_);
    }
    switch (route_own_path(path)) {
        case own_path::tunnel_endpoint: {
            if (!is_websocket_upgrade(request)) {
                co_return co_await error_reply(
                    400, "This address is where vexor clients connect, with a WebSocket upgrade.",
                    reader, reader.keep_alive());
            }
            // A refused handshake closes the connection after its reply, whereas the plain request
            // above may keep it open.
            if (const auto refused = check_websocket_handshake(request)) {
                const protocol::header_list fields = refused->fields();
                co_return co_await error_reply(refused->status, refused->detail, reader, false,
                                               fields);
            }
            // A node that cannot register a tunnel turns its client away before the handshake:
            // the client tries again, perhaps at another node, after its back-off.
            if (!state_->registers_tunnels()) {
                const protocol::header_list retry{{"Retry-After", "1"}};
                co_return co_await error_reply(
                    503, "This node cannot register tunnels right now; try again shortly.",
                    reader, false, retry);
            }
            // A deadline set on the TCP stream applies to later reads and writes until it is
            // changed, so one left from reading the request would cut off a long-lived tunnel.
            tcp().expires_never();
            // From here on stream_ is moved from and must not be used by this connection. That
            // holds when the accept fails too, so both outcomes return handed_over and no error
            // reply is tried.
            auto accepted = co_await accept_tunnel_stream(std::move(stream_), request);
            // The tunnel client is awaited here, not spawned: this coroutine stays suspended until
            // serving it ends.
            if (accepted) co_await serve_tunnel_client(std::move(*accepted), state_, peer_);
            co_return next::handed_over;
        }
        case own_path::health: {
            // A balancer's health check sends newcomers elsewhere while this node cannot
            // register them.
            const unsigned status = state_->registers_tunnels() ? 200 : 503;
            // The counts are sent with either status, so a node that answers 503 still reports
            // them.
            co_return co_await reply(status, "application/json", health_json(state_->counts()),
                                     reader, reader.keep_alive());
        }
        case own_path::index:
            co_return co_await reply(200, html_type, index_page(client_server_url(options())),
                                     reader, reader.keep_alive());
        case own_path::not_found: break;
    }
    co_return co_await error_reply(404, "There is nothing at this address.", reader,
                                   reader.keep_alive());
}


// The internal listener's routes. Targets are compared as they stand, without relayed_path, and a
// request that matches none of the three kinds below gets the 404 at the end.
template <class Stream>
auto visitor_connection<Stream>::serve_route(request_reader& reader, node_endpoint_route&)
    -> asio::awaitable<next> {
    const visitor_request& request = reader.get();
    // Unlike on the public port, options().metrics is not consulted here, but the method must be
    // GET; another method goes on to the checks below.
    if (request.target == metrics_path && request.method == "GET") {
        co_return co_await metrics(reader);
    }
    // Another node's inspector asks on behalf of its visitor, whose address it names.
    if (state_->inspector && inspector::is_inspect_target(request.target)) {
        // peer_ would be the address of the node that relays the request, so the visitor is taken
        // from the request's field instead.
        co_return co_await inspect(reader, request.field(visitor_field));
    }
    // A probe asks about one tunnel by name. The answer is awaited with probe_timeout as its
    // limit, and its status and body go back as plain text.
    if (const auto name = probed_tunnel(request.method, request.target)) {
        const node_answer answer = co_await answer_probe(*name, state_->tunnels,
                                                         options().probe_timeout);
        co_return co_await reply(answer.status, "text/plain", answer.body, reader,
                                 reader.keep_alive());
    }
    co_return co_await error_reply(404, "There is nothing at this address.", reader,
                                   reader.keep_alive());
}


template <class Stream>
auto visitor_connection<Stream>::serve_route(request_reader& reader, unknown_route& where)
    -> asio::awaitable<next> {
    co_return co_await reply(404, html_type, unknown_tunnel_page(where.name), reader,
                             reader.keep_alive());
}

template <class Stream>
auto visitor_connection<Stream>::serve_route(request_reader& reader, refused_route& where)
    -> asio::awaitable<next> {
    // The connection is kept only if both the refusal and the client allow it: a route with
    // keep_alive false closes it even when the client asked to go on.
    co_return co_await error_reply(where.status, where.detail, reader,
                                   where.keep_alive && reader.keep_alive(), where.fields);
}


// The inspector's page and API: the body read whole (a login's form, a replay's edits), then its
// answer as the server's own reply, or a live stream on a task of its own (this node's, or the
// holding node's passed on as it comes).
template <class Stream>
auto visitor_connection<Stream>::inspect(request_reader& reader, std::string_view visitor)
    -> asio::awaitable<next> {
    visitor_request& request = reader.get();
    // The room is asked for under the connection's own address, which on the internal listener is
    // the other node's and not that of `visitor`.
    body_room room = room_for_body(peer_);
    if (auto refused =
            co_await admit_body(stream_, buffer_, reader, room, options(), body_refused_)) {
        // Status 0 stands for a connection that broke while the body was read: nobody is left to
        // answer. Other refusals are answered and then close the connection, as part of the body
        // may still be unread.
        if (refused->status == 0) co_return next::close;
        co_return co_await error_reply(refused->status, refused->detail, reader, false,
                                       refused->fields);
    }
    const std::string path = relayed_path(request.target).value_or(request.target);
    // The last value tells the inspector whether the request came through the internal listener,
    // that is from another node, or straight from a visitor.
    const inspector::inspect_request asked{request.method, path, visitor, request.fields,
                                           request.body.view(),
                                           kind_ == listener_kind::nodes};
    inspector::inspect_answer answer = co_await inspector::answer_inspect(*state_, asked);
    // The room is given up as soon as the answer exists, so that neither a slow reader of the
    // reply nor a long live stream holds on to it.
    room.reset();
    if (answer.feed || answer.holder) {
        tcp().expires_never();
        // The executor must be fetched before stream_ is moved from on the next line; both tasks
        // below run on it.
        const auto executor = stream_.get_executor();
        // Plain and TLS streams both become a byte stream here, so the functions that serve the
        // live feed need not be templates on the stream's type.
        auto visitor_stream = make_byte_stream(std::move(stream_));
        if (answer.feed) {
            asio::co_spawn(executor,
                           inspector::serve_event_stream(std::move(visitor_stream),
                                                         std::move(answer.feed),
                                                         options().head_timeout),
                           print_failure("The inspector's event stream failed: "));
        } else {
            // With no feed, the outer condition guarantees a holder to dereference. The buffer
            // goes along because it may hold bytes already read from the visitor, which would
            // otherwise be lost.
            asio::co_spawn(executor,
                           splice_with_node(std::move(visitor_stream), std::move(*answer.holder),
                                            std::move(buffer_), {}),
                           print_failure("The inspector's event stream failed: "));
        }
        // The spawned task now owns the stream and may outlive this coroutine, so the caller is
        // told not to read, reply or close on it.
        co_return next::handed_over;
    }
    co_return co_await reply(answer.status, answer.content_type, answer.body, reader,
                             reader.keep_alive(), answer.fields);
}

// The text is built anew for each request, from the running metrics and the gauges as they stand
// at that moment. Both listeners' routes end here.
template <class Stream>
auto visitor_connection<Stream>::metrics(request_reader& reader) -> asio::awaitable<next> {
    co_return co_await reply(200, prometheus_type,
                             prometheus_text(state_->metrics, state_->gauges()), reader,
                             reader.keep_alive());
}


// The member templates are defined in this source file, so other files can link to them only
// through these explicit instantiations. A new overload of serve_route defined here needs its own
// entry.
#define VEXOR_OWN_ROUTES(connection)                                                            \
    template asio::awaitable<connection::next> connection::serve_route(request_reader&,         \
                                                                       own_route&);             \
    template asio::awaitable<connection::next> connection::serve_route(request_reader&,         \
                                                                       node_endpoint_route&);   \
    template asio::awaitable<connection::next> connection::serve_route(request_reader&,         \
                                                                       unknown_route&);         \
    template asio::awaitable<connection::next> connection::serve_route(request_reader&,         \
                                                                       refused_route&);         \
    template asio::awaitable<connection::next> connection::inspect(request_reader&,             \
                                                                   std::string_view);           \
    template asio::awaitable<connection::next> connection::metrics(request_reader&);
VEXOR_OWN_ROUTES(plain_connection)
VEXOR_OWN_ROUTES(tls_connection)
#undef VEXOR_OWN_ROUTES

}  // namespace vexor::server

// The HTTP/1.1 side of the public port: one request at a time per connection, routed by Host and
// path, relayed requests waiting for their reply from the tunnel.
#include "server/visitor.hpp"

#include "common/asio_aliases.hpp"
#include "common/console.hpp"
#include "common/eager_write.hpp"
#include "common/runtime.hpp"
#include "common/http_text.hpp"
#include "common/outgoing_message.hpp"
#include "common/pumps.hpp"
#include "protocol/limits.hpp"
#include "server/access_log.hpp"
#include "server/body_pace.hpp"
#include "server/body_room.hpp"
#include "server/host_routing.hpp"
#include "server/inspector/api_route.hpp"
#include "server/inspector/exchange_tap.hpp"
#include "server/inspector/inspect_api.hpp"
#include "server/node_link.hpp"
#include "server/node_upstream.hpp"
#include "server/pages.hpp"
#include "server/relay_request.hpp"
#include "server/reply_framing.hpp"
#include "server/request_reader.hpp"
#include "server/tunnel_client.hpp"
#include "server/tunnel_stream.hpp"
#include "server/visitor_websocket.hpp"
#include "server/websocket_handshake.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <variant>

namespace vexor::server {
namespace {

using clock_type = std::chrono::steady_clock;


constexpr std::string_view html_type = "text/html; charset=utf-8";

// What tells a visitor turned away for want of room to try again in a second.
protocol::header_list retry_shortly() { return {{"Retry-After", "1"}}; }

asio::awaitable<void> serve_moved(beast::tcp_stream stream, std::shared_ptr<server_state> state,
                                 std::string peer, beast::flat_buffer buffer,
                                 request_reader reader, bool body_refused, bool from_node);

// A visitor's connection and a node's, joined once a WebSocket upgrade went through.
template <class Stream>
struct spliced {
    Stream visitor;
    beast::tcp_stream node;
};

// Copies what `from` sends to `to`, beginning with `pending`, until either side ends.
template <class From, class To>
asio::awaitable<void> copy_until_end(From& from, To& to, beast::flat_buffer pending) {
    bool open = true;
    if (pending.size() > 0) {
        auto [ec, n] = co_await asio::async_write(to, pending.data(), use_tuple);
        open = !ec;
    }
    std::array<char, 16384> buffer;
    while (open) {
        auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
        if (read_ec) break;
        auto [write_ec, written] =
            co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
        if (write_ec) break;
    }
}

// Relays a WebSocket whose upgrade the holding node accepted, byte for byte both ways; the end of
// either copy closes both connections, which ends the other.
template <class Stream>
asio::awaitable<void> splice(std::shared_ptr<spliced<Stream>> both,
                             beast::flat_buffer from_visitor, beast::flat_buffer from_node) {
    beast::get_lowest_layer(both->visitor).expires_never();
    both->node.expires_never();
    pump up{copy_until_end(both->visitor, both->node, std::move(from_visitor)),
            "A WebSocket relayed to another node failed: "};
    pump down{copy_until_end(both->node, both->visitor, std::move(from_node)),
              "A WebSocket relayed to another node failed: "};
    std::function<void()> close_both = [both] {
        error_code ignored;
        beast::get_lowest_layer(both->visitor).socket().close(ignored);
        both->node.socket().close(ignored);
    };
    co_await run_pumps(both->node.get_executor(), std::move(up), std::move(down),
                       std::move(close_both));
}

// One visitor connection over a plain or TLS stream.
template <class Stream>
class connection {
public:
    /// A connection from `peer`; `buffer` and `body_refused` carry what was read on another
    /// thread before the connection moved.
    connection(Stream stream, std::shared_ptr<server_state> state, std::string peer,
               bool from_node, beast::flat_buffer buffer = {}, bool body_refused = false)
        : stream_(std::move(stream)),
          state_(std::move(state)),
          peer_(std::move(peer)),
          buffer_(std::move(buffer)),
          body_refused_(body_refused),
          from_node_(from_node) {
        state_->metrics.visitors.fetch_add(1, std::memory_order_relaxed);
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            // Replies are written at once when the socket takes them, with no wait set up.
            error_code ignored;
            tcp().socket().non_blocking(true, ignored);
        }
    }

    ~connection() { state_->metrics.visitors.fetch_sub(1, std::memory_order_relaxed); }

    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    /// Serves requests until the connection ends, beginning with `carried` (a request whose head
    /// was read on another thread) when there is one.
    asio::awaitable<void> serve(std::optional<request_reader> carried = std::nullopt);

private:
    // What became of a request: the connection goes on, is to be closed, was handed to another
    // task, or has ended.
    enum class next { keep_going, close, handed_over, ended };

    // What became of a request body.
    enum class body_outcome { read, too_large, no_room, too_slow, failed };

    // What a read of a body brought: an error, or the bytes the parser took; `late` when the
    // body fell behind its pace first.
    struct body_read {
        error_code ec;
        std::size_t bytes = 0;
        bool late = false;
    };

    server_options const& options() const { return state_->options; }
    beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

    asio::awaitable<next> read_and_handle(bool first);
    asio::awaitable<next> handle(request_reader& reader);
    bool move_to(const asio::any_io_executor& owner, request_reader& reader);
    asio::awaitable<next> handle_own(request_reader& reader);
    asio::awaitable<next> inspect(request_reader& reader);
    asio::awaitable<next> relay(request_reader& reader, std::shared_ptr<tunnel> target);
    asio::awaitable<next> handle_from_node(request_reader& reader);
    asio::awaitable<next> relay_to_node(request_reader& reader, std::string name, node_ref owner);
    asio::awaitable<bool> pass_on(node_reply& reply);
    asio::awaitable<next> refuse_head(error_code ec, framing_verdict framing,
                                      request_reader& reader);
    asio::awaitable<std::optional<next>> refuse_upgrade(request_reader& reader);
    body_room room_for_body() const;
    asio::awaitable<std::optional<next>> take_body(request_reader& reader, body_room& room,
                                                   unsigned& status);
    asio::awaitable<body_outcome> read_body(request_reader& reader, body_room* room = nullptr);
    asio::awaitable<body_read> read_paced(request_reader& reader, const body_pace& pace);
    asio::awaitable<bool> write(std::string_view head, std::string_view body);
    asio::awaitable<next> reply(unsigned status, std::string_view type, std::string_view body,
                                request_reader& reader, bool keep_alive,
                                const protocol::header_list& extra = {});
    asio::awaitable<next> busy_reply(request_reader& reader, bool keep_alive);
    asio::awaitable<next> metrics(request_reader& reader);
    asio::awaitable<next> error_reply(unsigned status, std::string_view detail,
                                      request_reader& reader, bool keep_alive);
    asio::awaitable<void> close();

    Stream stream_;
    std::shared_ptr<server_state> state_;
    std::string peer_;
    beast::flat_buffer buffer_;
    bool body_refused_ = false;  // the current request announced a body over the limit
    const bool from_node_;       // on the internal listener: requests from other nodes
    inspector::exchange_tap record_;  // the inspector's record of the exchange being relayed
};

template <class Stream>
asio::awaitable<void> connection<Stream>::serve(std::optional<request_reader> carried) {
    bool first = !carried;
    for (;;) {
        next outcome;
        if (carried) {
            outcome = co_await handle(*carried);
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
asio::awaitable<typename connection<Stream>::next> connection<Stream>::read_and_handle(
    bool first) {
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
    co_return co_await handle(reader);
}

// Answers a head that cannot be served, and closes: what follows it on the connection is never
// read as a request.
template <class Stream>
asio::awaitable<typename connection<Stream>::next> connection<Stream>::refuse_head(
    error_code ec, framing_verdict framing, request_reader& reader) {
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

template <class Stream>
asio::awaitable<typename connection<Stream>::next> connection<Stream>::handle(
    request_reader& reader) {
    visitor_request& request = reader.get();
    std::string name;
    if (from_node_) {
        if (!secret_matches(request.field(secret_field), state_->cluster_secret) &&
            !(request.field(tunnel_field).empty() &&
              bearer_matches(request.field("authorization"), state_->cluster_secret))) {
            co_return co_await error_reply(403, "This listener serves the nodes of a cluster.",
                                           reader, false);
        }
        if (request.field(tunnel_field).empty()) co_return co_await handle_from_node(reader);
        name = std::string(request.field(tunnel_field));
        // The visitor is the one the first node saw.
        peer_ = std::string(request.field(visitor_field));
    } else {
        const request_route route =
            route_request(request.version, request.target, request.fields, options().domain);
        if (const auto* bad = std::get_if<bad_host>(&route)) {
            co_return co_await error_reply(400, bad->detail, reader, false);
        }
        if (std::holds_alternative<own_host>(route)) co_return co_await handle_own(reader);
        name = std::get<tunnel_host>(route).name;
    }
    if (is_websocket_upgrade(request)) {
        if (auto refused = co_await refuse_upgrade(reader)) co_return *refused;
    }

    std::shared_ptr<tunnel> target = state_->tunnels.find(name);
    if (!target && from_node_) {
        // Misdirected: the asking node's registry entry is out of date.
        co_return co_await error_reply(421, "This node does not hold the tunnel.", reader,
                                       reader.keep_alive());
    }
    if (!target && state_->cluster) {
        if (auto owner = co_await state_->cluster->owner_of(name)) {
            co_return co_await relay_to_node(reader, std::move(name), std::move(*owner));
        }
    }
    if (!target) {
        co_return co_await reply(404, html_type, unknown_tunnel_page(name), reader,
                                 reader.keep_alive());
    }
    if (move_to(target->get_executor(), reader)) co_return next::handed_over;
    // The node fields go no further than this node (a moved connection checks them again).
    if (from_node_) {
        std::erase_if(request.fields, [](const auto& field) { return is_node_field(field.first); });
    }
    if (is_websocket_upgrade(request)) {
        tcp().expires_never();
        // The relay is a task of its own: the connection's frames, its read buffer and the
        // parser end here instead of being held for the WebSocket's whole life. A client sends
        // no frame before the handshake's answer, so nothing read is left behind.
        const auto executor = stream_.get_executor();
        asio::co_spawn(executor,
                       relay_visitor_websocket(std::move(stream_), std::move(reader.get()),
                                               std::move(target), state_, peer_),
                       print_failure("A relayed WebSocket failed: "));
        co_return next::handed_over;
    }
    co_return co_await relay(reader, std::move(target));
}

// Answers an upgrade that is no WebSocket opening handshake to accept, and closes; nothing when
// it is one.
template <class Stream>
asio::awaitable<std::optional<typename connection<Stream>::next>>
connection<Stream>::refuse_upgrade(request_reader& reader) {
    const auto refusal = check_websocket_handshake(reader.get());
    if (!refusal) co_return std::nullopt;
    const protocol::header_list fields = refusal->fields();
    co_return co_await reply(refusal->status, html_type,
                             error_page(refusal->status, refusal->detail), reader, false, fields);
}

// A plain connection whose tunnel lives on another thread moves to that thread, taking the
// request in hand along: a keep-alive visitor then reaches its tunnel without a hand-off per
// request. A TLS connection cannot leave the thread its session state lives on; the tunnel takes
// its requests across threads instead. False when the connection stays here.
template <class Stream>
bool connection<Stream>::move_to(const asio::any_io_executor& owner, request_reader& reader) {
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
                                   std::move(buffer_), std::move(reader), body_refused_,
                                   from_node_),
                       print_failure("A connection failed: "));
        return true;
    }
}

template <class Stream>
asio::awaitable<typename connection<Stream>::next> connection<Stream>::handle_own(
    request_reader& reader) {
    const visitor_request& request = reader.get();
    // An absolute-form target names the path after its authority.
    const std::string path = relayed_path(request.target).value_or(request.target);
    if (options().metrics && path == metrics_path) co_return co_await metrics(reader);
    if (state_->inspector && inspector::is_inspect_target(path)) {
        co_return co_await inspect(reader);
    }
    switch (route_own_path(path)) {
        case own_path::tunnel_endpoint: {
            if (!is_websocket_upgrade(request)) {
                co_return co_await error_reply(
                    400, "This address is where vexor clients connect, with a WebSocket upgrade.",
                    reader, reader.keep_alive());
            }
            if (auto refused = co_await refuse_upgrade(reader)) co_return *refused;
            // A node that cannot register a tunnel turns its client away before the handshake:
            // the client tries again, perhaps at another node, after its back-off.
            if (!state_->registers_tunnels()) {
                const protocol::header_list retry = retry_shortly();
                co_return co_await reply(
                    503, html_type,
                    error_page(503, "This node cannot register tunnels right now; try again "
                                    "shortly."),
                    reader, false, retry);
            }
            tcp().expires_never();
            auto accepted = co_await accept_tunnel_stream(std::move(stream_), request);
            if (accepted) co_await serve_tunnel_client(std::move(*accepted), state_, peer_);
            co_return next::handed_over;
        }
        case own_path::health: {
            // A balancer's health check sends newcomers elsewhere while this node cannot
            // register them.
            const unsigned status = state_->registers_tunnels() ? 200 : 503;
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

// The inspector's page and API: the body read whole (a login's form, a replay's edits), then its
// answer as the server's own reply, or the live stream on a task of its own.
template <class Stream>
asio::awaitable<typename connection<Stream>::next> connection<Stream>::inspect(
    request_reader& reader) {
    visitor_request& request = reader.get();
    body_room room = room_for_body();
    unsigned status = 0;
    if (auto refused = co_await take_body(reader, room, status)) co_return *refused;
    const std::string path = relayed_path(request.target).value_or(request.target);
    // Another node asks on behalf of its visitor, whose address it names.
    const std::string_view visitor = from_node_ ? request.field(visitor_field) : peer_;
    const inspector::inspect_request asked{request.method, path, visitor, request.fields,
                                           request.body.view(), from_node_};
    inspector::inspect_answer answer = co_await inspector::answer_inspect(*state_, asked);
    room.reset();
    if (answer.feed) {
        tcp().expires_never();
        const auto executor = stream_.get_executor();
        asio::co_spawn(executor,
                       inspector::serve_event_stream(make_byte_stream(std::move(stream_)),
                                                     std::move(answer.feed),
                                                     options().head_timeout),
                       print_failure("The inspector's event stream failed: "));
        co_return next::handed_over;
    }
    if (answer.holder) {
        // Another node's live stream: its answer passes to the visitor as it comes.
        tcp().expires_never();
        auto both = std::make_shared<spliced<Stream>>(
            spliced<Stream>{std::move(stream_), std::move(*answer.holder)});
        const auto executor = both->node.get_executor();
        asio::co_spawn(executor, splice(std::move(both), std::move(buffer_), {}),
                       print_failure("The inspector's event stream failed: "));
        co_return next::handed_over;
    }
    co_return co_await reply(answer.status, answer.content_type, answer.body, reader,
                             reader.keep_alive(), answer.fields);
}

template <class Stream>
asio::awaitable<typename connection<Stream>::next> connection<Stream>::relay(
    request_reader& reader, std::shared_ptr<tunnel> target) {
    const auto started = clock_type::now();
    visitor_request& request = reader.get();
    unsigned status = 0;
    std::uint64_t bytes = 0;
    auto log = [&] {
        const auto elapsed = clock_type::now() - started;
        log_access({target->name(), request.method, request.target, status, bytes, elapsed},
                   stream_.get_executor());
        state_->metrics.observe(status, bytes, elapsed);
    };

    // With --inspect off there is no watch, and the tap of an earlier exchange has ended.
    if (auto* watch = target->watched()) {
        record_ = inspector::exchange_tap(watch, {peer_, request.method, request.target,
                                                  request.fields});
    }
    const auto path = relayed_path(request.target);
    if (!path && !body_refused_) {
        status = 400;
        log();
        co_return co_await error_reply(400, "The request target is not a path.", reader,
                                       reader.keep_alive());
    }
    body_room room = room_for_body();
    if (auto refused = co_await take_body(reader, room, status)) {
        if (status != 0) log();
        co_return *refused;
    }

    record_.request_body(request.body.view());
    const std::string id = state_->next_id();
    const forwarding context{peer_, options().public_scheme,
                             options().rewrite_host ? std::optional(target->local_port())
                                                    : std::nullopt};
    auto around = protocol::encode_proxy_request_around(id, request.method, *path,
                                                        relayed_headers(request.fields, context));
    // The body goes along with its message, which lets it go once written to the tunnel.
    body_bytes relayed = body_bytes::whole(std::move(request.body));
    if (room.size() > 0) relayed.hold = std::make_shared<body_room>(std::move(room));
    outgoing_message message(std::move(around.head), std::move(relayed), std::move(around.tail));

    record_.forwarded();
    ++state_->requests_in_flight;
    reply_event event =
        co_await target->exchange(id, std::move(message), options().request_timeout);
    --state_->requests_in_flight;
    record_.replied();

    const bool keep_alive = reader.keep_alive();
    const reply_context framing{request.method, request.version, keep_alive};
    std::string detail;
    switch (event.what) {
        case reply_event::kind::response: {
            const std::string_view body = event.body.view();
            if (event.body_valid && body.size() > options().max_body) {
                detail = "The application's reply is larger than this server relays.";
                break;
            }
            std::optional<std::string> head;
            if (event.body_valid) {
                head = relayed_reply_head(event.response.status, event.response.headers,
                                          body.size(), framing);
            }
            if (head) {
                status = event.response.status;
                const bool with_body = reply_has_body(status, request.method);
                bytes = with_body ? body.size() : 0;
                record_.reply(status, event.response.headers, body);
                const bool written = co_await write(*head, with_body ? body : std::string_view{});
                if (written) {
                    record_.answered();
                } else {
                    record_.abandoned(
                        "The visitor's connection ended before the reply was written.");
                }
                log();
                co_return written && keep_alive ? next::keep_going : next::close;
            }
            detail = "The application's reply through the tunnel could not be read.";
            break;
        }
        case reply_event::kind::too_large:
            detail = "The application's reply is larger than this server relays.";
            break;
        case reply_event::kind::no_room:
            status = 503;
            log();
            co_return co_await busy_reply(reader, keep_alive);
        case reply_event::kind::timed_out:
            status = 504;
            log();
            co_return co_await error_reply(504, "The application did not answer in time.", reader,
                                           keep_alive);
        case reply_event::kind::tunnel_gone:
            detail = "The tunnel closed before the application answered.";
            break;
    }
    status = 502;
    log();
    co_return co_await error_reply(502, detail, reader, keep_alive);
}

// A request from another node that names no tunnel: a probe or the metrics.
template <class Stream>
asio::awaitable<typename connection<Stream>::next> connection<Stream>::handle_from_node(
    request_reader& reader) {
    const visitor_request& request = reader.get();
    const std::string_view target = request.target;
    if (target == metrics_path && request.method == "GET") co_return co_await metrics(reader);
    if (state_->inspector && inspector::is_inspect_target(target)) {
        co_return co_await inspect(reader);
    }
    if (target.starts_with(probe_path) && request.method == "POST") {
        const std::string_view name = target.substr(probe_path.size());
        std::shared_ptr<tunnel> held = state_->tunnels.find(name);
        if (!held) {
            co_return co_await reply(404, "text/plain", "absent\n", reader, reader.keep_alive());
        }
        if (co_await held->answers_ping(options().probe_timeout)) {
            co_return co_await reply(200, "text/plain", "alive\n", reader, reader.keep_alive());
        }
        // Its client is gone: the tunnel ends here, and its name is released for the asker.
        log_tunnel_event(held->name(), "dropped: no pong to another node's probe");
        held->drop();
        co_return co_await reply(410, "text/plain", "gone\n", reader, reader.keep_alive());
    }
    co_return co_await error_reply(404, "There is nothing at this address.", reader,
                                   reader.keep_alive());
}

// Relays a visitor's request to `owner`, the node that holds tunnel `name`, and passes its reply
// on as it comes. The owner serves it as its own visitor's. A WebSocket upgrade goes on a
// connection of its own, which is joined to the visitor's once the owner accepts it.
template <class Stream>
asio::awaitable<typename connection<Stream>::next> connection<Stream>::relay_to_node(
    request_reader& reader, std::string name, node_ref owner) {
    visitor_request& request = reader.get();
    const bool upgrade = is_websocket_upgrade(request);
    const bool keep_alive = !upgrade && reader.keep_alive();
    if (owner.address.empty()) {
        // The registry still names a node whose heartbeat is gone; its clients are on their way
        // to other nodes.
        co_return co_await error_reply(502, "The node that holds this tunnel is not answering.",
                                       reader, keep_alive);
    }
    body_room room = room_for_body();
    unsigned status = 0;
    if (!upgrade) {
        if (auto refused = co_await take_body(reader, room, status)) co_return *refused;
    }
    state_->metrics.cross_node_relays.fetch_add(1, std::memory_order_relaxed);

    const std::string head =
        node_request_head(request, name, peer_, state_->cluster_secret, request.body.size());
    node_request sent;
    sent.address = owner.address;
    sent.method = request.method;
    sent.head = head;
    sent.body = request.body.view();
    sent.kept = !upgrade;
    sent.connect_timeout = options().head_timeout;
    // The owner answers within its request time-out; a little more covers the way.
    sent.reply_timeout = options().request_timeout + options().head_timeout;
    // The owner ends a connection that idles past its idle time-out: this end lets go first.
    sent.idle_limit = options().idle_timeout / 2;
    sent.max_head = max_request_head;
    std::optional<node_reply> answer = co_await exchange_with_node(stream_.get_executor(), sent);
    room.reset();
    if (!answer) {
        state_->cluster->owner_unreachable(name);
        co_return co_await error_reply(502, "The node that holds this tunnel cannot be reached.",
                                       reader, keep_alive);
    }
    if (answer->status == 421) {
        state_->cluster->forget(name);
        co_return co_await reply(404, html_type, unknown_tunnel_page(name), reader, keep_alive);
    }
    if (upgrade && answer->status == 101) {
        // The owner's answer, and whatever it sent after it, goes first to the visitor.
        auto both = std::make_shared<spliced<Stream>>(spliced<Stream>{
            std::move(stream_), beast::tcp_stream(std::move(answer->upstream->socket()))});
        const auto executor = both->node.get_executor();
        asio::co_spawn(executor,
                       splice(std::move(both), std::move(buffer_),
                              std::move(answer->upstream->buffer())),
                       print_failure("A WebSocket relayed to another node failed: "));
        co_return next::handed_over;
    }
    const bool written = co_await pass_on(*answer);
    if (written && answer->keep_alive && !upgrade) keep_upstream(std::move(answer->upstream));
    // The owner framed its reply for this visitor's request: its keep-alive is the visitor's.
    co_return written && answer->keep_alive && keep_alive ? next::keep_going : next::close;
}

// Passes a node's reply on to the visitor: its head as the node wrote it, then its body, read as
// the visitor takes it. True when all of it was passed on.
template <class Stream>
asio::awaitable<bool> connection<Stream>::pass_on(node_reply& reply) {
    node_upstream& node = *reply.upstream;
    beast::flat_buffer& buffer = node.buffer();
    std::uint64_t left = reply.head_size + reply.body_size;
    if (left > buffer.size()) buffer.reserve(body_read_size);
    for (;;) {
        const auto ready = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        if (ready > 0) {
            const std::string_view bytes(static_cast<const char*>(buffer.data().data()), ready);
            if (!co_await write(bytes, {})) co_return false;
            buffer.consume(ready);
            left -= ready;
        }
        if (left == 0) break;
        // Each part of a large body must come within the head time-out, as a visitor's.
        node.must_progress_by(clock_type::now() + options().head_timeout);
        const std::size_t room =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, body_read_size));
        auto [ec, n] = co_await node.socket().async_read_some(buffer.prepare(room), use_tuple);
        if (ec) co_return false;
        buffer.commit(n);
    }
    if (buffer.capacity() > head_read_size) buffer.shrink_to_fit();
    co_return true;
}

// Room in the budgets for this visitor's request body.
template <class Stream>
body_room connection<Stream>::room_for_body() const {
    return body_room(state_->budget, state_->address_shares, peer_);
}

// Reads the request's body into memory, within the budget: an announced body takes the room it
// will occupy before a byte of it is read, waiting up to the request time-out for it; a chunked
// one takes room as it arrives. Nothing when the body is in; otherwise what became of the
// connection after the answer, with `status` set to the answer's (0: no answer, the connection
// broke). A refused body's room is given back before the answer is written.
template <class Stream>
asio::awaitable<std::optional<typename connection<Stream>::next>> connection<Stream>::take_body(
    request_reader& reader, body_room& room, unsigned& status) {
    if (body_refused_) {
        status = 413;
        co_return co_await error_reply(413, "The request body is larger than this server accepts.",
                                       reader, false);
    }
    if (const std::uint64_t announced = reader.content_length().value_or(0);
        announced > 0 && !reader.is_done()) {
        const bool taken = co_await room.reserve(announced_body_room(announced),
                                                 clock_type::now() + options().request_timeout);
        if (!taken) {
            status = 503;
            co_return co_await busy_reply(reader, false);
        }
    }
    const body_outcome outcome = co_await read_body(reader, &room);
    if (outcome != body_outcome::read) room.reset();
    switch (outcome) {
        case body_outcome::read: co_return std::nullopt;
        case body_outcome::failed: co_return next::close;
        case body_outcome::too_large:
            status = 413;
            co_return co_await error_reply(
                413, "The request body is larger than this server accepts.", reader, false);
        case body_outcome::no_room:
            status = 503;
            co_return co_await busy_reply(reader, false);
        case body_outcome::too_slow:
            status = 408;
            co_return co_await error_reply(408, "The request body did not come fast enough.",
                                           reader, false);
    }
    co_return next::close;
}

// Reads the rest of the request's body. With `room`, the body is kept and its memory covered as
// it grows (the larger read buffer of a large body included); without, it is dropped as it comes.
// Each read has the head time-out, and the body as a whole its pace: a visitor that falls behind
// either is too slow.
template <class Stream>
asio::awaitable<typename connection<Stream>::body_outcome> connection<Stream>::read_body(
    request_reader& reader, body_room* room) {
    if (reader.is_done()) co_return body_outcome::read;
    const visitor_request& request = reader.get();
    if (!room) reader.discard_body();
    if (request.version >= 11 && iequals(request.field("expect"), "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await write(go_on, {})) co_return body_outcome::failed;
    }
    // The parser reads no more at a time than the buffer has room for: a large body gets room
    // for large reads while it comes, and the connection gives that room back afterwards.
    const bool large =
        room && reader.content_length_remaining().value_or(body_read_size) > head_read_size;
    const std::size_t read_room = large ? body_read_size : 0;
    if (room && !room->cover(read_room)) co_return body_outcome::no_room;
    if (large) buffer_.reserve(body_read_size);
    body_pace pace(options().min_body_rate, options().head_timeout, clock_type::now());
    body_outcome outcome = body_outcome::read;
    while (!reader.is_done()) {
        const body_read got = co_await read_paced(reader, pace);
        if (got.late) {
            outcome = body_outcome::too_slow;
        } else if (got.ec == http::error::body_limit) {
            outcome = body_outcome::too_large;
        } else if (got.ec) {
            outcome = body_outcome::failed;
        } else if (room && !room->cover(request.body.capacity() + read_room)) {
            outcome = body_outcome::no_room;
        }
        if (outcome != body_outcome::read) break;
        pace.arrived(got.bytes);
    }
    if (large) buffer_.shrink_to_fit();
    co_return outcome;
}

// One read of a body, cut short (`late`) when the body falls behind its pace or nothing comes for
// the head time-out; either way the visitor can still be told.
template <class Stream>
asio::awaitable<typename connection<Stream>::body_read> connection<Stream>::read_paced(
    request_reader& reader, const body_pace& pace) {
    // A body already whole in the buffer (a small one that came with its head) is parsed at once:
    // there is no wait to bound.
    const auto remaining = reader.content_length_remaining();
    if (remaining && *remaining <= buffer_.size()) {
        tcp().expires_after(options().head_timeout);
        auto [ec, n] = co_await http::async_read_some(stream_, buffer_, reader, use_tuple);
        co_return body_read{ec, n, false};
    }
    // The stream's own time-out would close the socket before a 408 could be written.
    tcp().expires_never();
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(stream_.get_executor(),
                                std::min(clock_type::now() + options().head_timeout,
                                         pace.deadline()));
    auto first = co_await (http::async_read_some(stream_, buffer_, reader, use_tuple) ||
                           deadline.async_wait(use_tuple));
    if (first.index() == 1) co_return body_read{{}, 0, true};
    auto [ec, n] = std::get<0>(first);
    co_return body_read{ec, n, false};
}

template <class Stream>
asio::awaitable<bool> connection<Stream>::write(std::string_view head, std::string_view body) {
    eager_write out(head, body);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        // Most replies fit the socket's buffer: written at once, no wait and no deadline is set
        // up for them.
        if (out.now(tcp().socket())) co_return false;
        if (out.done()) co_return true;
    }
    // A visitor that stops reading its reply is cut off, not waited for.
    const auto before_wait = [this] { tcp().expires_after(options().head_timeout); };
    if (co_await out.rest(stream_, before_wait)) co_return false;
    tcp().expires_never();
    co_return true;
}

template <class Stream>
asio::awaitable<typename connection<Stream>::next> connection<Stream>::reply(
    unsigned status, std::string_view type, std::string_view body, request_reader& reader,
    bool keep_alive, const protocol::header_list& extra) {
    const visitor_request& request = reader.get();
    // A body that was announced but not read would be taken for the next request: it is read
    // and dropped.
    if (body_refused_) {
        keep_alive = false;
    } else if (keep_alive && !reader.is_done()) {
        const body_outcome body = co_await read_body(reader);
        if (body == body_outcome::failed) co_return next::close;
        keep_alive = body == body_outcome::read;
    }
    const reply_context framing{request.method, request.version == 10 ? 10u : 11u, keep_alive};
    const bool with_body = reply_has_body(status, request.method);
    const std::string head = own_reply_head(status, type, body.size(), framing, extra);
    if (!co_await write(head, with_body ? body : std::string_view{})) co_return next::close;
    co_return keep_alive ? next::keep_going : next::close;
}

template <class Stream>
asio::awaitable<typename connection<Stream>::next> connection<Stream>::error_reply(
    unsigned status, std::string_view detail, request_reader& reader, bool keep_alive) {
    const next outcome =
        co_await reply(status, html_type, error_page(status, detail), reader, keep_alive);
    record_.own_reply(status, detail);  // when the answer ends an exchange being recorded
    co_return outcome;
}

template <class Stream>
asio::awaitable<typename connection<Stream>::next> connection<Stream>::busy_reply(
    request_reader& reader, bool keep_alive) {
    static constexpr std::string_view why =
        "The server is holding as many request and reply bodies as it may; try again shortly.";
    const protocol::header_list retry = retry_shortly();
    const next outcome =
        co_await reply(503, html_type, error_page(503, why), reader, keep_alive, retry);
    record_.own_reply(503, why);
    co_return outcome;
}

template <class Stream>
asio::awaitable<typename connection<Stream>::next> connection<Stream>::metrics(
    request_reader& reader) {
    co_return co_await reply(200, prometheus_type,
                             prometheus_text(state_->metrics, state_->gauges()), reader,
                             reader.keep_alive());
}

template <class Stream>
asio::awaitable<void> connection<Stream>::close() {
    tcp().expires_after(closing_timeout);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        error_code ignored;
        tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    } else {
        co_await stream_.async_shutdown(use_tuple);
    }
}

// The rest of a connection that moved to its tunnel's thread with a request in hand.
asio::awaitable<void> serve_moved(beast::tcp_stream stream, std::shared_ptr<server_state> state,
                                 std::string peer, beast::flat_buffer buffer,
                                 request_reader reader, bool body_refused, bool from_node) {
    connection<beast::tcp_stream> visitor(std::move(stream), std::move(state), std::move(peer),
                                          from_node, std::move(buffer), body_refused);
    co_await visitor.serve(std::move(reader));
}

}  // namespace

asio::awaitable<void> serve_visitor(beast::tcp_stream stream, std::shared_ptr<server_state> state,
                                    std::string peer) {
    connection<beast::tcp_stream> visitor(std::move(stream), std::move(state), std::move(peer),
                                          false);
    co_await visitor.serve();
}

asio::awaitable<void> serve_node_visitor(beast::tcp_stream stream,
                                         std::shared_ptr<server_state> state, std::string peer) {
    connection<beast::tcp_stream> visitor(std::move(stream), std::move(state), std::move(peer),
                                          true);
    co_await visitor.serve();
}

asio::awaitable<void> serve_visitor(beast::ssl_stream<beast::tcp_stream> stream,
                                    std::shared_ptr<server_state> state, std::string peer) {
    connection<beast::ssl_stream<beast::tcp_stream>> visitor(std::move(stream), std::move(state),
                                                             std::move(peer), false);
    co_await visitor.serve();
}

}  // namespace vexor::server

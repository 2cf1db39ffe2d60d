// Relaying a visitor's WebSocket: a reader pump passes what the visitor sends to the tunnel, a
// writer pump writes what the tunnel sends, and whichever ends first ends both.
#include "server/tunnel/websocket_relay.hpp"

#include "common/asio_aliases.hpp"
#include "common/async_queue.hpp"
#include "common/console.hpp"
#include "common/http_text.hpp"
#include "common/pumps.hpp"
#include "common/watchdog.hpp"
#include "protocol/base64.hpp"
#include "server/http/relay_request.hpp"
#include "server/inspector/websocket_tap.hpp"
#include "server/ops/access_log.hpp"
#include "server/tunnel/tunnel_stream.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <optional>

namespace vexor::server {
namespace {

// Writes what the tunnel sends for this WebSocket until a close or the end of the queue.
asio::awaitable<void> write_pump(websocket_stream& ws, queue_receiver<websocket_event> events,
                                 inspector::websocket_tap& record) {
    while (auto event = co_await events.async_receive(asio::use_awaitable)) {
        if (event->what == websocket_event::kind::close) {
            // The client's websocket_close is the application's; a tunnel's end is the server's.
            record.close(event->code == websocket::close_code::normal
                             ? inspector::close_side::application
                             : inspector::close_side::server);
            co_await ws.close(event->code);
            co_return;
        }
        auto payload = protocol::base64_decode(event->message.message_b64);
        if (!payload) continue;  // not Base64: dropped, as a receiver of the protocol does
        const message_kind kind =
            event->message.is_binary ? message_kind::binary : message_kind::text;
        record.message(inspector::message_direction::out, event->message.is_binary, *payload);
        if (co_await ws.write(*payload, kind)) co_return;
    }
}

// Passes what the visitor sends for WebSocket `ws_id` to the tunnel, counting its bytes, until
// the connection or the tunnel ends.
asio::awaitable<void> read_pump(websocket_stream& ws, tunnel& tunnel, const std::string& ws_id,
                                std::uint64_t& bytes, inspector::websocket_tap& record) {
    for (;;) {
        std::string payload;
        const websocket_read message = co_await ws.read(payload);
        // A close from either side, a message over the limit (1009), a failure.
        if (message.error) {
            record.close(inspector::close_side::visitor);
            co_return;
        }
        bytes += payload.size();
        record.message(inspector::message_direction::in, !message.text, payload);
        if (!tunnel.send(protocol::encode_websocket_message(ws_id, payload, !message.text))) {
            co_return;  // the tunnel is gone; its end closes this connection (1001)
        }
    }
}

asio::awaitable<void> relay(std::unique_ptr<byte_stream> transport, visitor_request request,
                            std::shared_ptr<tunnel> tunnel, std::shared_ptr<tunnel_shared> state,
                            std::string peer) {
    const auto started = std::chrono::steady_clock::now();
    const server_options& options = state->options;
    websocket_stream ws(std::move(transport));
    websocket_settings settings = relay_settings(static_cast<std::size_t>(options.max_body));
    settings.handshake_timeout = closing_timeout;
    ws.configure(settings);
    // The application behind the tunnel never sees the offer, and browsers fail a connection
    // whose offered subprotocol goes unanswered: the first one offered is taken.
    std::string subprotocol(selected_subprotocol(request.field("sec-websocket-protocol")));
    if (co_await ws.accept(handshake_request(request), std::move(subprotocol))) co_return;

    const std::string ws_id = state->next_id();
    auto [events_tx, events_rx] = make_queue<websocket_event>();
    const auto path = relayed_path(request.target).value_or("/");
    auto [ws_path, query] = split_path_query(path);
    const forwarding context{peer, options.public_scheme,
                             options.rewrite_host ? std::optional(tunnel->local_port())
                                                  : std::nullopt};
    tunnel->open_websocket(ws_id, std::move(events_tx),
                           protocol::encode_message(protocol::WebSocketUpgrade{
                               ws_id, std::move(ws_path), std::move(query),
                               relayed_headers(request.fields, context)}));
    ++state->websockets;
    inspector::websocket_tap record(tunnel->watched(), peer, request.target, request.fields);

    // Only the method and target are needed from here on, for the access line.
    protocol::header_list().swap(request.fields);

    std::uint64_t bytes = 0;
    std::optional<watchdog> closing;
    pump reader{read_pump(ws, *tunnel, ws_id, bytes, record), "A relayed WebSocket failed: "};
    pump writer{write_pump(ws, std::move(events_rx), record), "A relayed WebSocket failed: "};
    std::function<void()> end_other = [&] {
        // Unless the client ended it first, the client is told, and the write pump's queue
        // ends.
        tunnel->close_websocket(ws_id);
        // A pump stuck on a visitor that reads nothing is cut short after a while.
        closing.emplace(ws.get_executor(), watchdog::clock_type::now() + closing_timeout,
                        [&ws] { ws.abort(); });
    };
    co_await run_pumps(ws.get_executor(), std::move(reader), std::move(writer),
                       std::move(end_other));
    --state->websockets;
    log_access({tunnel->name(), request.method, request.target, 101, bytes,
                std::chrono::steady_clock::now() - started, {}, peer},
               ws.get_executor());
}

}  // namespace

std::string_view selected_subprotocol(std::string_view offered) {
    const auto items = comma_items(offered);
    return items.empty() ? std::string_view{} : items.front();
}

bool is_websocket_upgrade(const visitor_request& request) {
    if (request.method != "GET" || request.version < 11) return false;
    bool connection_upgrade = false;
    bool upgrade_websocket = false;
    for (const auto& [name, value] : request.fields) {
        if (iequals(name, "connection")) {
            for (auto item : comma_items(value)) connection_upgrade |= iequals(item, "upgrade");
        } else if (iequals(name, "upgrade")) {
            for (auto item : comma_items(value)) upgrade_websocket |= iequals(item, "websocket");
        }
    }
    return connection_upgrade && upgrade_websocket;
}

asio::awaitable<void> relay_visitor_websocket(beast::tcp_stream stream, visitor_request request,
                                              std::shared_ptr<tunnel> tunnel,
                                              std::shared_ptr<tunnel_shared> state,
                                              std::string peer) {
    return relay(make_byte_stream(std::move(stream)), std::move(request), std::move(tunnel),
                 std::move(state), std::move(peer));
}

asio::awaitable<void> relay_visitor_websocket(beast::ssl_stream<beast::tcp_stream> stream,
                                              visitor_request request,
                                              std::shared_ptr<tunnel> tunnel,
                                              std::shared_ptr<tunnel_shared> state,
                                              std::string peer) {
    return relay(make_byte_stream(std::move(stream)), std::move(request), std::move(tunnel),
                 std::move(state), std::move(peer));
}

}  // namespace vexor::server

// Relayed WebSocket connections: the local connection, its two pumps, and the session's side.
#include "client/ws_bridge.hpp"

#include "client/utf8.hpp"
#include "common/asio_aliases.hpp"
#include "common/console.hpp"
#include "common/pumps.hpp"
#include "common/websocket_stream.hpp"
#include "protocol/base64.hpp"
#include "protocol/error_category.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vexor::client {
namespace {

// The bridge's way to the server, shared by both pumps: each sends what it has, in the order it
// happens, and the first close is the last frame of this ws_id.
class server_side {
public:
    server_side(std::string ws_id, outgoing_sender outgoing)
        : ws_id_(std::move(ws_id)), outgoing_(std::move(outgoing)) {}

    // Encodes a message the local application sent.
    void send(std::string_view payload, bool binary) {
        if (!closed_) outgoing_->push(protocol::encode_websocket_message(ws_id_, payload, binary));
    }

    // Tells the server that the local connection has closed.
    void send_close() {
        if (closed_) return;
        closed_ = true;
        outgoing_->push(protocol::encode_message(protocol::WebSocketClose{ws_id_}));
    }

private:
    std::string ws_id_;
    outgoing_sender outgoing_;
    bool closed_ = false;
};

const char* describe(bridge_error e) noexcept {
    switch (e) {
        case bridge_error::invalid_path:
            return "the WebSocket path must be empty or begin with \"/\" or \"?\"";
        case bridge_error::invalid_character:
            return "the WebSocket path or query holds a control character or a space";
    }
    return "unknown bridge error";
}

// Bytes that would end or split the request line of the local handshake.
bool breaks_request_line(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// The local connection ended without a close message and without a fault: nothing to report.
// A reset or any other failure is an error.
bool is_end_of_stream(const error_code& ec) {
    return ec == asio::error::eof ||
           // Our own close handshake took the stream over; the writer pump reports its outcome.
           ec == asio::error::operation_aborted;
}

// Reader pump: what the local application sends goes to the server.
asio::awaitable<void> read_local(std::shared_ptr<websocket_stream> stream,
                                 std::shared_ptr<server_side> server) {
    for (;;) {
        // Each message is read straight into a string of its own, which is Base64-encoded from
        // where it lies.
        std::string payload;
        const websocket_read message = co_await stream->read(payload);
        const error_code& ec = message.error;
        if (ec == websocket::error::closed) {
            server->send_close();
            co_return;
        }
        if (ec) {
            if (!is_end_of_stream(ec))
                print_err("WebSocket error from local server: " + ec.message());
            co_return;
        }
        server->send(payload, !message.text);
    }
}

// Writer pump: the local queue's messages are written to the local application in order, each
// wake-up's batch in turn. When the application answers our close, its close has been consumed
// by the close handshake rather than by the reader pump, so it is passed on from here.
asio::awaitable<void> write_local(std::shared_ptr<websocket_stream> stream, local_receiver local,
                                  std::shared_ptr<server_side> server) {
    std::vector<local_message> batch;
    while (co_await local.wait()) {
        local.take_all(batch);
        for (local_message& message : batch) {
            if (message.type == local_message::kind::close) {
                // No status code: the server's websocket_close carries none.
                const websocket::close_reason no_code;
                if (!co_await stream->close(no_code)) server->send_close();
                co_return;
            }
            const message_kind kind = message.type == local_message::kind::binary
                                          ? message_kind::binary
                                          : message_kind::text;
            if (co_await stream->write(message.payload, kind)) co_return;
        }
        batch.clear();
    }
}

}  // namespace

const boost::system::error_category& bridge_category() noexcept {
    static const enum_category<bridge_error> category("vexor.bridge", describe);
    return category;
}

error_code make_error_code(bridge_error e) noexcept {
    return error_code(static_cast<int>(e), bridge_category());
}

std::string local_websocket_url(std::uint16_t local_port, std::string_view path,
                                std::string_view query) {
    std::string url = "ws://localhost:" + std::to_string(local_port);
    url.append(path);
    if (!query.empty()) {
        url.push_back('?');
        url.append(query);
    }
    return url;
}

boost::system::result<std::string> local_request_target(std::string_view path,
                                                        std::string_view query) {
    if (!path.empty() && path.front() != '/' && path.front() != '?')
        return make_error_code(bridge_error::invalid_path);
    // The path and query are written verbatim into the handshake's request line.
    if (breaks_request_line(path) || breaks_request_line(query))
        return make_error_code(bridge_error::invalid_character);
    std::string target;
    target.reserve(1 + path.size() + 1 + query.size());
    if (path.empty() || path.front() == '?') target.push_back('/');
    target.append(path);
    if (!query.empty()) {
        target.push_back('?');
        target.append(query);
    }
    return target;
}

asio::awaitable<boost::system::result<void>> handle_websocket_upgrade(
    protocol::WebSocketUpgrade upgrade, bridge_registration local, outgoing_sender outgoing,
    std::shared_ptr<local_app> app) {
    // Whatever way this ends, `local` goes with it: its entry is removed, and on a failure to
    // connect the messages that waited for the connection are discarded with its queue.
    // The visitor's headers stay with the server: nothing of upgrade.headers is sent locally, so
    // they are not held for the life of the bridge either.
    protocol::header_list().swap(upgrade.headers);
    const std::uint16_t local_port = app->port();
    print_err("Connecting to local WebSocket: " +
              printable(local_websocket_url(local_port, upgrade.path, upgrade.query)));
    auto target = local_request_target(upgrade.path, upgrade.query);
    if (!target) co_return target.error();

    auto socket = co_await app->connect();
    if (!socket) co_return socket.error();
    // Beast's own settings, as a WebSocket client of the application's choosing would have.
    auto stream = std::make_shared<websocket_stream>(make_byte_stream(std::move(*socket)));
    const std::string host = "localhost:" + std::to_string(local_port);
    if (auto ec = co_await stream->handshake(host, *target, user_agent::sent)) co_return ec;

    // Both pumps run on the session's thread, as the stream does: one read and one write at a
    // time, each from its own pump.
    auto server = std::make_shared<server_side>(std::move(upgrade.ws_id), std::move(outgoing));
    // The writer pump starts with what arrived while the bridge connected, in arrival order; a
    // close among it (the server ended the connection meanwhile) closes the new connection.
    pump writer{write_local(stream, local.take_receiver(), server), "WebSocket bridge failed: "};
    pump reader{read_local(std::move(stream), std::move(server)),
                "WebSocket error from local server: "};
    // The first pump to end drops the bridge's registration, which ends the writer's queue; the
    // reader ends with the connection, which the writer's close or failure ends.
    std::optional<bridge_registration> registered(std::move(local));
    std::function<void()> end_other = [&registered] { registered.reset(); };
    co_await run_pumps(app->executor(), std::move(writer), std::move(reader),
                       std::move(end_other));
    co_return boost::system::result<void>();
}

void forward_to_bridge(const ws_senders& senders, const protocol::WebSocketMessage& message) {
    auto bytes = protocol::base64_decode(message.message_b64);
    if (!bytes) return;
    local_message out;
    if (message.is_binary) {
        out.type = local_message::kind::binary;
        out.payload = std::move(*bytes);
    } else {
        out.type = local_message::kind::text;
        out.payload = repair_utf8(std::move(*bytes));
    }
    senders.push(message.ws_id, std::move(out));
}

void close_bridge(ws_senders& senders, const std::string& ws_id) {
    // The removed sender was the queue's only one: once the close is queued and the sender
    // dropped, the writer pump writes the close and finds its queue ended.
    if (auto sender = senders.remove(ws_id))
        sender->push(local_message{local_message::kind::close, {}});
}

void start_bridge_task(protocol::WebSocketUpgrade upgrade, outgoing_sender outgoing,
                       std::shared_ptr<ws_senders> senders, std::shared_ptr<local_app> app) {
    // Registered here, on the session's reader, rather than in the task: the reader may hand on
    // the visitor's first message before the task has run at all.
    bridge_registration local(std::move(senders), upgrade.ws_id);
    const asio::any_io_executor executor = app->executor();
    asio::co_spawn(executor,
                   handle_websocket_upgrade(std::move(upgrade), std::move(local),
                                            std::move(outgoing), std::move(app)),
                   [](std::exception_ptr failure, boost::system::result<void> result) {
                       if (failure)
                           print_err("Error handling WebSocket upgrade: " + describe_failure(failure));
                       else if (!result)
                           print_err("Error handling WebSocket upgrade: " +
                                     result.error().message());
                   });
}

}  // namespace vexor::client

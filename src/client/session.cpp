// One tunnel session: run_tunnel, the writer and reader tasks, and the way a session ends.
#include "client/session.hpp"

#include "client/http_client.hpp"
#include "client/local_connect.hpp"
#include "client/outgoing_queue.hpp"
#include "client/proxy_request.hpp"
#include "client/tunnel_connection.hpp"
#include "client/ws_bridge.hpp"
#include "client/ws_senders.hpp"
#include "common/asio_aliases.hpp"
#include "common/console.hpp"
#include "common/received_message.hpp"
#include "protocol/message.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cassert>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vexor::client {

namespace {

// Sends the outgoing queue to the server in queue order: everything queued at a wake-up in one
// gathered write.
asio::awaitable<void> write_loop(std::shared_ptr<tunnel_socket> socket,
                                 outgoing_sender outgoing) {
    std::vector<outgoing_message> batch;
    while (co_await outgoing->wait()) {
        outgoing->take_all(batch);
        if (error_code ec = co_await socket->write_messages(batch)) {
            // A write cut short by the session's own stop is not a failure worth reporting.
            if (!socket->closed_by_client()) {
                print_err("Error sending message: " + ec.message());
            }
            co_return;
        }
        batch.clear();
    }
}

// The writer's whole life: once it has ended, for whatever reason, nothing more can go out, so
// what is still queued is dropped and later pushes fail.
asio::awaitable<void> write_side(std::shared_ptr<tunnel_socket> socket, outgoing_sender outgoing) {
    try {
        co_await write_loop(std::move(socket), outgoing);
    } catch (...) {
        print_err("Error sending message: " + describe_failure(std::current_exception()));
    }
    outgoing->close_and_discard();
}

// What the reader hands to the tasks it starts.
struct reader_context {
    // The session's thread: request tasks run on its own executor type, never leaving it.
    local_executor executor;
    outgoing_sender outgoing;
    std::shared_ptr<local_app> app;
    http_client client;
    std::shared_ptr<ws_senders> senders;
    std::uint16_t local_port;
    bool banner_shown = false;
};

enum class after_message { read_on, stop_session };

// Acts on one server message; never waits.
after_message dispatch(received_message received, reader_context& ctx) {
    return std::visit(
        [&ctx, &received](auto&& m) -> after_message {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, protocol::ServerHello>) {
                if (!ctx.banner_shown) {
                    print_out(connected_banner(m.public_url, ctx.local_port));
                    ctx.banner_shown = true;
                }
            } else if constexpr (std::is_same_v<T, protocol::Ping>) {
                ctx.outgoing->push(protocol::encode_message(protocol::Pong{}));
            } else if constexpr (std::is_same_v<T, protocol::ProxyRequest>) {
                start_request_task(ctx.executor, std::move(m),
                                   received_body{std::move(received.body), received.body_valid},
                                   ctx.client, ctx.outgoing, ctx.local_port);
            } else if constexpr (std::is_same_v<T, protocol::WebSocketUpgrade>) {
                start_bridge_task(std::move(m), ctx.outgoing, ctx.senders, ctx.app);
            } else if constexpr (std::is_same_v<T, protocol::WebSocketMessage>) {
                forward_to_bridge(*ctx.senders, m);
            } else if constexpr (std::is_same_v<T, protocol::WebSocketClose>) {
                close_bridge(*ctx.senders, m.ws_id);
            } else if constexpr (std::is_same_v<T, protocol::Error>) {
                for (const std::string& line : rejection_lines(m.message)) print_err(line);
                return after_message::stop_session;
            }
            // ClientHello, ProxyResponse and Pong are the client's own messages: ignored.
            return after_message::read_on;
        },
        std::move(received.message));
}

// How the reader ended: the server refused the client (its stop notice), or the connection ended
// for any other reason.
enum class reader_end { stop_notice, finished };

// Reads server messages one at a time and acts on each until the connection or the server ends
// the session.
asio::awaitable<reader_end> read_loop(std::shared_ptr<tunnel_socket> socket, reader_context ctx) {
    byte_buffer buffer;
    for (;;) {
        websocket_read piece;
        read_outcome outcome;
        do {
            std::size_t want = 0;
            char* into = room_for_read(buffer, want);
            piece = co_await socket->read_some(boost::asio::buffer(into, want));
            buffer.resize(buffer.size() + piece.bytes);
            outcome = outcome_of(piece);
        } while ((outcome == read_outcome::text || outcome == read_outcome::binary) &&
                 !piece.message_done);
        switch (outcome) {
            case read_outcome::closed:
                print_out("Connection closed");
                co_return reader_end::finished;
            case read_outcome::end_of_stream: co_return reader_end::finished;
            case read_outcome::failed:
                print_err("WebSocket error: " + piece.error.message());
                co_return reader_end::finished;
            case read_outcome::binary:
                let_go_if_large(buffer);
                continue;
            case read_outcome::text: break;
        }
        auto received = decode_received(buffer);
        if (!received) continue;  // not a message: dropped without a word
        if (dispatch(std::move(*received), ctx) == after_message::stop_session) {
            co_return reader_end::stop_notice;
        }
    }
}

// The reader's whole life, and what its end means for the writer.
asio::awaitable<void> read_side(std::shared_ptr<tunnel_socket> socket, reader_context ctx) {
    const outgoing_sender outgoing = ctx.outgoing;
    reader_end end = reader_end::finished;
    try {
        end = co_await read_loop(socket, std::move(ctx));
    } catch (...) {
        print_err("WebSocket error: " + describe_failure(std::current_exception()));
    }
    if (end == reader_end::stop_notice) {
        // Whatever is still queued is never sent; a write in progress is cut short.
        outgoing->close_and_discard();
        socket->close();
    } else {
        // What is queued already still goes out; the tasks that the reader started can no
        // longer keep the session (and the program) alive by pushing more.
        outgoing->close();
    }
}

// One session from the connection on, on `executor`: everything it starts shares that thread.
asio::awaitable<boost::system::result<void>> run_session(asio::any_io_executor executor,
                                                         std::string server_url,
                                                         std::uint16_t local_port,
                                                         std::string token) {
    print_out("Connecting to server at " + server_url + "...");
    auto connected = co_await connect_tunnel(executor, server_url + "/ws");
    if (!connected) co_return connected.error();
    std::shared_ptr<tunnel_socket> socket = std::move(*connected);

    auto outgoing = std::make_shared<outgoing_queue>(executor);
    // The hello is the first message out: it is queued before the reader can queue anything.
    [[maybe_unused]] const bool queued = outgoing->push(
        protocol::encode_message(protocol::ClientHello{std::move(token), local_port}));
    assert(queued);  // nothing has closed the new queue

    auto app = std::make_shared<local_app>(executor, local_port);
    reader_context ctx{as_local(executor),
                       outgoing,
                       app,
                       http_client(app),
                       std::make_shared<ws_senders>(executor),
                       local_port};
    // Neither side lets an exception out, so neither cuts the other short: the session ends
    // when both have ended, the reader's end having told the writer how to finish.
    using namespace asio::experimental::awaitable_operators;
    co_await (read_side(socket, std::move(ctx)) && write_side(socket, outgoing));
    co_return boost::system::result<void>{};
}

}  // namespace

std::string connected_banner(std::string_view public_url, std::uint16_t local_port) {
    std::string text;
    text += "✓ Tunnel connected!\n\n";
    text += "🌐 Share this URL with others (clients, testers, etc.):\n";
    text += "   ";
    text += public_url;
    text += "\n\n";
    text += "🖥️  Your local app is still on:\n";
    text += "   http://localhost:";
    text += std::to_string(local_port);
    text += "\n";  // the last line is empty
    return text;
}

std::vector<std::string> rejection_lines(std::string_view message) {
    std::vector<std::string> lines{"❌ Error: " + std::string(message)};
    if (message.find("already active") != std::string_view::npos) {
        lines.emplace_back("⚠️  A tunnel with this token is already active.");
        lines.emplace_back(
            "   Stop the existing tunnel first, or use 'vexor logout' to get a new token.");
    } else {
        lines.emplace_back("Connection rejected.");
    }
    return lines;
}

asio::awaitable<boost::system::result<void>> run_tunnel(asio::any_io_executor executor,
                                                        std::string server_url,
                                                        std::uint16_t local_port,
                                                        std::string token) {
    // The session moves to its own executor for good: its waits, its tasks and its sockets all
    // stay on that thread. An exception escaping it reaches the caller, as from any call.
    co_return co_await asio::co_spawn(
        executor,
        run_session(executor, std::move(server_url), local_port, std::move(token)),
        asio::use_awaitable);
}

}  // namespace vexor::client

// One tunnel session: run_tunnel, the writer and reader tasks, and the way a session ends.
#include "client/session.hpp"

#include "client/client_error.hpp"
#include "common/console.hpp"
#include "client/http_client.hpp"
#include "client/outgoing_queue.hpp"
#include "client/proxy_request.hpp"
#include "client/tunnel_connection.hpp"
#include "client/ws_bridge.hpp"
#include "client/ws_senders.hpp"
#include "protocol/message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cassert>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vexor {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The writer's "I have finished" notice to run_tunnel.
using notice_channel = asio::experimental::concurrent_channel<void(error_code)>;

// What ends a session, as run_tunnel learns it: the reader's stop notice (the server refused
// the client) and the reader's end. Both travel on one channel with room for both, so run_tunnel
// waits for the first without cancelling a second wait (a cancelled receive leaves Boost 1.81's
// channels refusing later sends).
enum class session_event { stop_notice, reader_finished };
using event_channel = asio::experimental::concurrent_channel<void(error_code, session_event)>;

// The completion of a session task: an exception that escaped it becomes its one error line,
// then `notify` tells whoever waits for the task that it has finished.
template <class Notify>
auto on_task_end(std::string prefix, Notify notify) {
    return [prefix = std::move(prefix), notify = std::move(notify)](std::exception_ptr failure) {
        if (failure) print_err(prefix + describe_failure(failure));
        notify();
    };
}

// Sends the outgoing queue to the server, one message at a time, in queue order.
asio::awaitable<void> write_loop(std::shared_ptr<tunnel_socket> socket,
                                 outgoing_receiver outgoing) {
    for (;;) {
        std::optional<std::string> message = co_await outgoing.async_receive(asio::use_awaitable);
        if (!message) co_return;
        if (error_code ec = co_await socket->write_text(*message)) {
            // A write cut short by the session's own stop is not a failure worth reporting.
            if (!socket->closed_by_client()) print_err("Error sending message: " + ec.message());
            co_return;
        }
    }
}

// What the reader hands to the tasks it starts.
struct reader_context {
    asio::any_io_executor workers;
    outgoing_sender outgoing;
    http_client client;
    std::shared_ptr<ws_senders> senders;
    std::uint16_t local_port;
    bool banner_shown = false;
};

enum class after_message { read_on, stop_session };

// Acts on one server message; never waits.
after_message dispatch(protocol::Message message, reader_context& ctx) {
    return std::visit(
        [&ctx](auto&& m) -> after_message {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, protocol::ServerHello>) {
                if (!ctx.banner_shown) {
                    print_out(connected_banner(m.public_url, ctx.local_port));
                    ctx.banner_shown = true;
                }
            } else if constexpr (std::is_same_v<T, protocol::Ping>) {
                ctx.outgoing.push(protocol::encode_message(protocol::Pong{}));
            } else if constexpr (std::is_same_v<T, protocol::ProxyRequest>) {
                start_request_task(ctx.workers, std::move(m), ctx.client, ctx.outgoing.clone(),
                                   ctx.local_port);
            } else if constexpr (std::is_same_v<T, protocol::WebSocketUpgrade>) {
                start_bridge_task(ctx.workers, std::move(m), ctx.outgoing.clone(), ctx.senders,
                                  ctx.local_port);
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
        std::move(message));
}

// Reads server messages one at a time and acts on each until the connection or the server ends
// the session.
asio::awaitable<void> read_loop(std::shared_ptr<tunnel_socket> socket, reader_context ctx,
                                std::shared_ptr<event_channel> events) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        buffer.consume(buffer.size());
        error_code ec;
        switch (co_await socket->read(buffer, ec)) {
            case read_outcome::closed: print_out("Connection closed"); co_return;
            case read_outcome::end_of_stream: co_return;
            case read_outcome::failed: print_err("WebSocket error: " + ec.message()); co_return;
            case read_outcome::binary: continue;
            case read_outcome::text: break;
        }
        // The decoder reads in blocks past the end of the text: give it spare bytes to read
        // instead of copying the message.
        const std::size_t size = buffer.size();
        buffer.prepare(protocol::message_padding);
        const std::string_view text(static_cast<const char*>(buffer.data().data()), size);
        auto decoded = protocol::decode_padded_message(text);
        if (!decoded) continue;  // not a message: dropped without a word
        if (dispatch(std::move(*decoded), ctx) == after_message::stop_session) {
            co_await events->async_send(error_code{}, session_event::stop_notice, use_tuple);
            co_return;
        }
    }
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

asio::awaitable<boost::system::result<void>> run_tunnel(asio::any_io_executor workers,
                                                        std::string server_url,
                                                        std::uint16_t local_port,
                                                        std::string token) {
    print_out("Connecting to server at " + server_url + "...");
    auto connected = co_await connect_tunnel(workers, server_url + "/ws");
    if (!connected) co_return connected.error();
    std::shared_ptr<tunnel_socket> socket = std::move(*connected);
    // The reader and the writer share the stream's strand, as the stream requires.
    const asio::any_io_executor strand = socket->get_executor();

    auto [outgoing, outgoing_rx] = make_queue<std::string>();
    const queue_closer<std::string> outgoing_closer = outgoing_rx.closer();
    auto writer_done = std::make_shared<notice_channel>(workers, 1);
    asio::co_spawn(strand, write_loop(socket, std::move(outgoing_rx)),
                   on_task_end("Error sending message: ",
                               [writer_done] { writer_done->try_send(error_code{}); }));

    if (!outgoing.push(protocol::encode_message(protocol::ClientHello{token, local_port}))) {
        outgoing.reset();
        co_await writer_done->async_receive(use_tuple);
        co_return make_error_code(client_error::session_closed);
    }

    auto senders = std::make_shared<ws_senders>();
    auto events = std::make_shared<event_channel>(workers, 2);
    asio::co_spawn(strand,
                   read_loop(socket,
                             reader_context{workers, std::move(outgoing), http_client(workers),
                                            senders, local_port},
                             events),
                   on_task_end("WebSocket error: ", [events] {
                       events->try_send(error_code{}, session_event::reader_finished);
                   }));

    [[maybe_unused]] auto [ec, first] = co_await events->async_receive(use_tuple);
    assert(!ec);
    if (first == session_event::stop_notice) {
        // Whatever is still queued is never sent; a write in progress is cut short.
        outgoing_closer.close_and_discard();
        asio::dispatch(strand, [socket] { socket->close(); });
    } else {
        // What is queued already still goes out; the tasks that the reader started can no
        // longer keep the session (and the program) alive by holding a sender.
        outgoing_closer.close();
    }
    co_await writer_done->async_receive(use_tuple);
    if (first == session_event::stop_notice) co_await events->async_receive(use_tuple);
    co_return boost::system::result<void>{};
}

}  // namespace vexor

// The local application of the WebSocket and upload benchmarks: greets every WebSocket with
// "ready", then echoes its messages; answers any other HTTP request, once its whole body has
// arrived, with the body's length.
//
//   echo_app [PORT]    listens on 127.0.0.1:PORT (default: a port the system picks) and prints
//                      "echo application on 127.0.0.1:<port>" when it accepts connections
#include "common/console.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdlib>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Larger than the benchmark's 32 MiB upload.
constexpr std::uint64_t body_limit = 64u << 20;

asio::awaitable<void> echo(websocket::stream<beast::tcp_stream>& ws) {
    // The tunnel drops what a visitor sends before the client's local WebSocket is open; the
    // greeting tells the driver that this side is listening.
    ws.text(true);
    auto [greeting_error, greeting_size] =
        co_await ws.async_write(asio::buffer("ready", 5), use_tuple);
    if (greeting_error) co_return;
    beast::flat_buffer buffer;
    for (;;) {
        auto [read_error, size] = co_await ws.async_read(buffer, use_tuple);
        if (read_error) co_return;
        ws.text(ws.got_text());
        auto [write_error, written] = co_await ws.async_write(buffer.data(), use_tuple);
        if (write_error) co_return;
        buffer.consume(size);
    }
}

asio::awaitable<void> serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // Beast's parser reads no more at a time than the buffer has room for; with the few hundred
    // bytes a fresh buffer has, an upload would take one system call per few hundred bytes.
    buffer.reserve(std::size_t{64} << 10);
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(body_limit);
        auto [read_error, size] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (read_error) co_return;
        if (websocket::is_upgrade(parser.get())) {
            websocket::stream<beast::tcp_stream> ws(std::move(stream));
            auto [accept_error] = co_await ws.async_accept(parser.get(), use_tuple);
            if (!accept_error) co_await echo(ws);
            co_return;
        }
        const auto& request = parser.get();
        http::response<http::string_body> response(http::status::ok, request.version());
        response.set(http::field::content_type, "text/plain");
        response.body() = std::to_string(request.body().size()) + "\n";
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
        if (write_error || !response.keep_alive()) co_return;
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        if (error) co_return;
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)),
                       vexor::print_failure("echo_app: connection: "));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0);
    asio::io_context io(1);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
    acceptor.listen(asio::socket_base::max_listen_connections);
    vexor::print_out("echo application on 127.0.0.1:" +
                     std::to_string(acceptor.local_endpoint().port()));
    asio::co_spawn(io, accept_loop(acceptor), vexor::print_failure("echo_app: "));
    io.run();
    return 0;
}

// Accepting connections, TLS handshakes, one task per connection.
#include "server/edge/listener.hpp"

#include "common/asio_aliases.hpp"
#include "common/console.hpp"
#include "server/edge/connection.hpp"
#include "server/tenants/proxy_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <exception>

namespace vexor::server {
namespace {

using asio::ip::tcp;

// After a failed accept (out of descriptors, say), the next try waits this long.
constexpr std::chrono::milliseconds accept_retry_delay{100};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<server_state> state,
                                       listener_kind kind) {
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string("unknown") : endpoint.address().to_string();
    // Replies are written whole; Nagle's algorithm would only hold back their tails.
    socket.set_option(tcp::no_delay(true), ec);

    beast::tcp_stream stream(std::move(socket));
    if (kind == listener_kind::visitors &&
        state->options.edge.proxy == tenants::proxy_protocol::required) {
        const auto header =
            co_await tenants::read_proxy_header(stream, state->options.head_timeout);
        if (!header.valid) co_return;  // not from the balancer: nothing is answered
        if (header.source) peer = header.source->to_string();
    }
    if (kind == listener_kind::nodes) {
        co_await serve_node_visitor(std::move(stream), std::move(state), std::move(peer));
        co_return;
    }
    if (!state->tls) {
        co_await serve_visitor(std::move(stream), std::move(state), std::move(peer));
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *state->tls);
    beast::get_lowest_layer(tls).expires_after(state->options.head_timeout);
    auto [handshake_ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (handshake_ec) co_return;
    co_await serve_visitor(std::move(tls), std::move(state), std::move(peer));
}

}  // namespace

asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor,
                                         std::shared_ptr<server_state> state,
                                         worker_set workers, listener_kind kind) {
    for (;;) {
        // Connections are dealt out to the workers in turn; a tunnel lives where its connection
        // landed.
        auto [ec, socket] = co_await acceptor->async_accept(workers.next(), use_tuple);
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        if (ec) {
            print_err("Accepting a connection failed: " + ec.message());
            asio::steady_timer pause(co_await asio::this_coro::executor, accept_retry_delay);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        const auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), state, kind),
                       print_failure("A connection failed: "));
    }
}

}  // namespace vexor::server

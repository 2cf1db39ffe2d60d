// Exchanges with the node that holds a visitor's tunnel.
#include "server/cluster/node_upstream.hpp"

#include "common/asio_aliases.hpp"
#include "common/connection_reuse.hpp"
#include "common/eager_write.hpp"
#include "common/idle_pool.hpp"
#include "server/cluster/node_link.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <limits>
#include <unordered_map>
#include <utility>

namespace vexor::server {
namespace {

// Bytes asked for per read of a reply's head: room for a whole small reply.
constexpr std::size_t head_read_size = 4096;

// Idle connections a thread keeps per node: enough for the visitors it relays at once.
constexpr std::size_t max_idle_per_node = 32;

// This thread's idle connections, by node address. Only this thread touches them.
thread_local std::unordered_map<std::string, idle_pool<std::shared_ptr<node_upstream>>> idle_;

// An open idle connection to `address` kept by this thread, if there is one. A request that may
// not be sent twice gets one that is checked first: it is not sent again on a new connection.
std::shared_ptr<node_upstream> take_kept(std::string_view address, bool repeatable) {
    const auto found = idle_.find(std::string(address));
    if (found == idle_.end()) return nullptr;
    while (auto upstream = found->second.take(node_upstream::clock_type::now())) {
        asio::ip::tcp::socket& socket = (*upstream)->socket();
        if (socket.is_open() && (repeatable || idle_connection_usable(socket))) {
            return std::move(*upstream);
        }
    }
    return nullptr;
}

// Reads the head of a reply into `upstream`'s buffer and parses it; nothing when the connection
// failed or the head is not valid, with `gone_silently` set when the node ended the connection
// before a byte of a reply.
asio::awaitable<std::optional<node_reply>> read_reply_head(std::shared_ptr<node_upstream> upstream,
                                                           const node_request& request,
                                                           bool& gone_silently) {
    http::response_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(request.max_head));
    // The body is passed on as it comes, never held whole: its size is not limited here.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (request.method == "HEAD") parser.skip(true);
    beast::flat_buffer& buffer = upstream->buffer();
    for (;;) {
        if (buffer.size() > 0) {
            error_code ec;
            // The parser stops at the end of the head: the body stays in the buffer, unparsed.
            const std::size_t used = parser.put(buffer.data(), ec);
            if (!ec && parser.is_header_done()) {
                node_reply reply;
                reply.status = parser.get().result_int();
                reply.keep_alive = parser.keep_alive();
                reply.head_size = used;
                if (!parser.is_done()) {
                    // A node always announces its reply's length.
                    if (!parser.content_length()) co_return std::nullopt;
                    reply.body_size = *parser.content_length();
                }
                reply.upstream = std::move(upstream);
                co_return reply;
            }
            if (ec != http::error::need_more) co_return std::nullopt;
            if (buffer.size() >= request.max_head) co_return std::nullopt;
        }
        auto [ec, n] = co_await upstream->socket().async_read_some(
            buffer.prepare(head_read_size), use_tuple);
        if (ec) {
            gone_silently = buffer.size() == 0 && is_connection_gone(ec);
            co_return std::nullopt;
        }
        buffer.commit(n);
    }
}

}  // namespace

node_upstream::node_upstream(asio::ip::tcp::socket socket, std::string address,
                             clock_type::duration idle_limit)
    : socket_(std::move(socket)),
      address_(std::move(address)),
      idle_limit_(idle_limit),
      watchdog_(socket_.get_executor(), clock_type::now() + idle_limit, [this] {
          error_code ignored;
          socket_.close(ignored);
      }) {}

std::shared_ptr<node_upstream> node_upstream::start(asio::ip::tcp::socket socket,
                                                    std::string address,
                                                    clock_type::duration idle_limit) {
    std::shared_ptr<node_upstream> upstream(
        new node_upstream(std::move(socket), std::move(address), idle_limit));
    error_code ignored;
    // Writes are tried at once and awaited only when the socket is full.
    upstream->socket_.non_blocking(true, ignored);
    return upstream;
}

void keep_upstream(std::shared_ptr<node_upstream> upstream) {
    if (!upstream->socket().is_open() || upstream->buffer().size() > 0) return;
    upstream->idle();
    auto& pool =
        idle_.try_emplace(upstream->address(), upstream->idle_limit(), max_idle_per_node)
            .first->second;
    pool.put(std::move(upstream), node_upstream::clock_type::now());
}

void drop_kept_upstreams() {
    // Each connection closes as it goes.
    idle_.clear();
}

asio::awaitable<std::optional<node_reply>> exchange_with_node(asio::any_io_executor executor,
                                                              node_request request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<node_upstream> upstream;
        if (request.kept && attempt == 0) {
            upstream = take_kept(request.address, is_idempotent(request.method));
        }
        const bool reused = upstream != nullptr;
        if (!reused) {
            auto connected = co_await connect_node(executor, std::string(request.address),
                                                   request.connect_timeout);
            if (!connected) co_return std::nullopt;
            upstream = node_upstream::start(std::move(connected->release_socket()),
                                            std::string(request.address), request.idle_limit);
        }
        upstream->must_progress_by(node_upstream::clock_type::now() + request.reply_timeout);
        // Written at once when the socket takes it, as it mostly does. A write to a connection
        // the node has closed may still succeed: its end shows when the reply is read.
        eager_write sending(request.head, request.body);
        error_code send_ec = sending.now(upstream->socket());
        if (!send_ec && !sending.done()) send_ec = co_await sending.rest(upstream->socket());
        bool gone_silently = send_ec.failed();
        if (!send_ec) {
            auto reply = co_await read_reply_head(upstream, request, gone_silently);
            if (reply) co_return reply;
        }
        error_code ignored;
        upstream->socket().close(ignored);
        // A kept connection that the node closed while it idled ends before a byte of the reply;
        // the request goes once more on a new connection, unless sending it twice could do
        // something twice.
        if (!reused || !gone_silently ||
            !may_send_again(request.method, sending.written(), false)) {
            co_return std::nullopt;
        }
    }
    co_return std::nullopt;
}

}  // namespace vexor::server

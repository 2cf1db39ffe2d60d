// The session HTTP client: connections to localhost, the keep-alive pool, one request-reply
// exchange per request, and the resend on a fresh connection when a pooled one turned out dead.
#include "client/http_client.hpp"

#include "client/http_rules.hpp"
#include "client/local_connect.hpp"
#include "client/reply_parser.hpp"
#include "common/asio_aliases.hpp"
#include "common/connection_reuse.hpp"
#include "common/eager_write.hpp"
#include "common/idle_pool.hpp"
#include "common/request_head_writer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

// GCC 12 inlines Asio's coroutine frame allocation (aligned_alloc) into these coroutines and then
// takes the frame's matching operator delete for a mismatch: a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vexor::client {

using asio::ip::tcp;

namespace {

// A kept-alive connection to the application with its read buffer, which goes with it from
// request to request.
struct local_connection {
    local_socket socket;
    beast::flat_buffer buffer;
};

// The most read buffer a connection keeps while idle: room for the head of a usual reply. One
// grown for a body (protocol::http_body_read at least) is let go rather than held by every idle
// connection.
constexpr std::size_t max_idle_buffer = std::size_t{16} << 10;

// One request-reply exchange on one connection.
struct exchange_result {
    boost::system::result<http_reply> reply;
    bool send_again = false;  // failed in a way that makes a resend on a fresh connection safe
    std::optional<local_connection> reusable;  // when it may serve another request

    static exchange_result failed(boost::system::error_code ec, bool send_again = false) {
        return {ec, send_again, std::nullopt};
    }
};

// `head` is request_head(request), made once for both tries of a request.
local_awaitable<exchange_result> exchange(local_connection connection, std::string_view head,
                                          const http_request& request, bool pooled) {
    local_socket& socket = connection.socket;
    beast::flat_buffer& buffer = connection.buffer;
    const std::string_view method = request.method;
    // Head and body leave in one gathered write, the body straight from the request: at once
    // when the socket takes it, as it mostly does, and only the rest awaited.
    eager_write sending(head, request.body.view());
    error_code write_error = sending.now(socket);
    if (!write_error && !sending.done()) write_error = co_await sending.rest(socket);
    const std::size_t written = sending.written();
    if (write_error) {
        co_return exchange_result::failed(write_error,
                                          pooled && may_send_again(method, written, false));
    }

    http_reply reply;
    std::optional<reply_parser> parser;
    bool interim_seen = false;
    for (;;) {
        reply = http_reply();
        parser.emplace(reply);
        // No limit on the body: the largest value the parser can count.
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser->header_limit(max_reply_header_size);
        // A reply to HEAD announces a body that never follows.
        if (method == "HEAD") parser->skip(true);
        auto [read_error, n] = co_await http::async_read_header(socket, buffer, *parser,
                                                                 local_use_tuple);
        if (read_error) {
            const bool started = interim_seen || parser->got_some() || buffer.size() != 0;
            const bool again = pooled && is_connection_gone(read_error) &&
                               may_send_again(method, written, started);
            co_return exchange_result::failed(read_error, again);
        }
        // Interim replies (100 Continue and the like) precede the real one; 101 is final.
        if (reply.status >= 100 && reply.status < 200 && reply.status != 101) {
            interim_seen = true;
            continue;
        }
        break;
    }

    if (!parser->is_done()) {
        // The parser reads no more at a time than the buffer has room for, and the header read
        // left it small: without room a large body would come in a few hundred bytes per call.
        buffer.reserve(protocol::http_body_read);
        auto [body_error, n] = co_await http::async_read(socket, buffer, *parser, local_use_tuple);
        if (body_error) co_return exchange_result::failed(body_error);
    }

    exchange_result result{std::move(reply), false, std::nullopt};
    // Bytes after the reply mean the peer is out of step with us: such a connection is not reused.
    if (parser->keep_alive() && buffer.size() == 0 && result.reply->status != 101) {
        if (buffer.capacity() > max_idle_buffer) buffer = beast::flat_buffer();
        result.reusable.emplace(std::move(connection));
    }
    co_return result;
}

}  // namespace

std::string request_head(const http_request& request) {
    std::size_t fields_size = 0;
    for (const auto& [name, value] : request.fields) {
        fields_size += request_head_writer::field_size(name, value);
    }
    request_head_writer head(request.method, request.target, 11, fields_size);
    for (const auto& [name, value] : request.fields) head.field(name, value);
    return std::move(head).finish();
}

void prepare_for_sending(http_request& request, std::uint16_t port) {
    auto& fields = request.fields;
    const auto named = [](std::string_view name) {
        return [name](const auto& field) { return boost::beast::iequals(field.first, name); };
    };
    if (std::none_of(fields.begin(), fields.end(), named("host"))) {
        fields.emplace_back("host", local_host(port));
    }
    // The body is sent whole; its own length frames it, whatever length was relayed.
    std::erase_if(fields, named("transfer-encoding"));
    std::erase_if(fields, named("content-length"));
    const std::string_view method = request.method;
    if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        fields.emplace_back("content-length", std::to_string(request.body.size()));
    }
}

// The session's idle connections. Only the session's thread touches it, so it needs no lock.
struct http_client::pool {
    explicit pool(std::shared_ptr<local_app> app) : app(std::move(app)) {}

    // An idle connection, if there is one. One for a request that may be sent again is taken
    // unchecked: should the application have closed it, the request goes again on a new one.
    // Any other request gets one found live, the dead ones dropped on the way.
    std::optional<local_connection> take(bool repeatable) {
        while (auto connection = idle.take(std::chrono::steady_clock::now())) {
            if (repeatable || idle_connection_usable(connection->socket)) return connection;
        }
        return std::nullopt;
    }

    // A connection the application closed while it idled seldom goes alone (it restarted, or
    // its idle limit passed): the other idle ones are checked at once, not one by one as
    // requests come across them.
    void drop_dead() {
        idle.drop_if([](local_connection& c) { return !idle_connection_usable(c.socket); });
    }

    void put(local_connection connection) {
        idle.put(std::move(connection), std::chrono::steady_clock::now());
    }

    // A new connection to the application, non-blocking so that a request is written at once.
    local_awaitable<boost::system::result<local_connection>> connect() {
        auto connected = co_await app->connect_local();
        if (!connected) co_return connected.error();
        error_code ignored;
        connected->non_blocking(true, ignored);
        co_return local_connection{std::move(*connected), {}};
    }

    std::shared_ptr<local_app> app;
    idle_pool<local_connection> idle{max_idle_time};
};

http_client::http_client(std::shared_ptr<local_app> app)
    : pool_(std::make_shared<pool>(std::move(app))) {}

local_awaitable<boost::system::result<http_reply>> http_client::send(http_request& request) const {
    // The pool outlives this handle if need be: a request still running when the session ends.
    std::shared_ptr<pool> shared = pool_;
    prepare_for_sending(request, shared->app->port());
    const std::string head = request_head(request);

    std::optional<local_connection> connection = shared->take(is_idempotent(request.method));
    const bool pooled = connection.has_value();
    if (!pooled) {
        auto connected = co_await shared->connect();
        if (!connected) co_return connected.error();
        connection.emplace(std::move(*connected));
    }
    exchange_result result = co_await exchange(std::move(*connection), head, request, pooled);

    if (!result.reply && result.send_again) {
        // The pooled connection had been closed by the peer; one more try on a new one.
        shared->drop_dead();
        auto connected = co_await shared->connect();
        if (!connected) co_return connected.error();
        result = co_await exchange(std::move(*connected), head, request, false);
    }
    if (result.reusable) shared->put(std::move(*result.reusable));
    co_return std::move(result.reply);
}

}  // namespace vexor::client

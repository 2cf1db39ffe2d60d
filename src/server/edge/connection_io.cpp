// Writing on a visitor connection: replies written at once when the socket takes them, the
// server's own pages, and the record of each exchange with a tunnel.
#include "common/asio_aliases.hpp"
#include "common/eager_write.hpp"
#include "common/runtime.hpp"
#include "server/edge/pages.hpp"
#include "server/edge/visitor_connection.hpp"
#include "server/http/reply_framing.hpp"

#include <chrono>

namespace vexor::server {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::string_view html_type = "text/html; charset=utf-8";

}  // namespace

template <class Stream>
asio::awaitable<bool> visitor_connection<Stream>::write(std::string_view head,
                                                        std::string_view body) {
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
auto visitor_connection<Stream>::reply(unsigned status, std::string_view type,
                                       std::string_view body, request_reader& reader,
                                       bool keep_alive, const protocol::header_list& extra)
    -> asio::awaitable<next> {
    const visitor_request& request = reader.get();
    // A body that was announced but not read would be taken for the next request: it is read
    // and dropped.
    if (body_refused_) {
        keep_alive = false;
    } else if (keep_alive && !reader.is_done()) {
        const body_outcome body = co_await read_body(stream_, buffer_, reader, options());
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
auto visitor_connection<Stream>::error_reply(unsigned status, std::string_view detail,
                                             request_reader& reader, bool keep_alive,
                                             const protocol::header_list& extra)
    -> asio::awaitable<next> {
    co_return co_await reply(status, html_type, error_page(status, detail), reader, keep_alive,
                             extra);
}

// The server's own answer to a request for a tunnel, recorded as the exchange's end; a
// connection that broke (status 0) is closed unanswered and unrecorded.
template <class Stream>
auto visitor_connection<Stream>::own_answer(request_reader& reader, exchange_summary& exchange,
                                            const refusal& answer, bool keep_alive)
    -> asio::awaitable<next> {
    if (answer.status == 0) co_return next::close;
    const next after =
        co_await error_reply(answer.status, answer.detail, reader, keep_alive, answer.fields);
    exchange.status = answer.status;
    exchange.own_reason = answer.detail;
    record(exchange);
    co_return after;
}

template <class Stream>
void visitor_connection<Stream>::record(exchange_summary& exchange) {
    exchange.ended = clock_type::now();
    record_exchange(exchange, state_->metrics, stream_.get_executor());
    // The inspector's record of an exchange the server answered by itself ends with it.
    if (!exchange.own_reason.empty()) record_.own_reply(exchange.status, exchange.own_reason);
}

template <class Stream>
asio::awaitable<void> visitor_connection<Stream>::close() {
    tcp().expires_after(closing_timeout);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        error_code ignored;
        tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    } else {
        co_await stream_.async_shutdown(use_tuple);
    }
}


#define VEXOR_CONNECTION_IO(connection)                                                         \
    template asio::awaitable<bool> connection::write(std::string_view, std::string_view);      \
    template asio::awaitable<connection::next> connection::reply(                             \
        unsigned, std::string_view, std::string_view, request_reader&, bool,                   \
        const protocol::header_list&);                                                         \
    template asio::awaitable<connection::next> connection::error_reply(                       \
        unsigned, std::string_view, request_reader&, bool, const protocol::header_list&);      \
    template asio::awaitable<connection::next> connection::own_answer(                        \
        request_reader&, exchange_summary&, const refusal&, bool);                             \
    template void connection::record(exchange_summary&);                                       \
    template asio::awaitable<void> connection::close();
VEXOR_CONNECTION_IO(plain_connection)
VEXOR_CONNECTION_IO(tls_connection)
#undef VEXOR_CONNECTION_IO

}  // namespace vexor::server

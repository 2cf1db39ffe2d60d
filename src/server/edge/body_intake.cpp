// Request bodies: the pace of their reads, their room in the budget.
#include "server/edge/body_intake.hpp"

#include "common/asio_aliases.hpp"
#include "common/http_text.hpp"
#include "server/edge/body_pace.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <variant>

namespace vexor::server {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::string_view too_large_detail =
    "The request body is larger than this server accepts.";

// What a read of a body brought: an error, or the bytes the parser took; `late` when the body
// fell behind its pace first.
struct body_read {
    error_code ec;
    std::size_t bytes = 0;
    bool late = false;
};

// One read of a body, cut short (`late`) when the body falls behind its pace or nothing comes for
// the head time-out; either way the visitor can still be told.
template <class Stream>
asio::awaitable<body_read> read_paced(Stream& stream, beast::flat_buffer& buffer,
                                      request_reader& reader, const server_options& options,
                                      const body_pace& pace) {
    auto& tcp = beast::get_lowest_layer(stream);
    // A body already whole in the buffer (a small one that came with its head) is parsed at once:
    // there is no wait to bound.
    const auto remaining = reader.content_length_remaining();
    if (remaining && *remaining <= buffer.size()) {
        tcp.expires_after(options.head_timeout);
        auto [ec, n] = co_await http::async_read_some(stream, buffer, reader, use_tuple);
        co_return body_read{ec, n, false};
    }
    // The stream's own time-out would close the socket before a 408 could be written.
    tcp.expires_never();
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(stream.get_executor(),
                                std::min(clock_type::now() + options.head_timeout,
                                         pace.deadline()));
    auto first = co_await (http::async_read_some(stream, buffer, reader, use_tuple) ||
                           deadline.async_wait(use_tuple));
    if (first.index() == 1) co_return body_read{{}, 0, true};
    auto [ec, n] = std::get<0>(first);
    co_return body_read{ec, n, false};
}

// Tells a visitor that waits for it to send its body on.
template <class Stream>
asio::awaitable<bool> write_continue(Stream& stream, const server_options& options) {
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::get_lowest_layer(stream).expires_after(options.head_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(go_on), use_tuple);
    beast::get_lowest_layer(stream).expires_never();
    co_return !ec;
}

}  // namespace

refusal busy_refusal() {
    return {503,
            "The server is holding as many request and reply bodies as it may; try again "
            "shortly.",
            {{"Retry-After", "1"}}};
}

template <class Stream>
asio::awaitable<body_outcome> read_body(Stream& stream, beast::flat_buffer& buffer,
                                        request_reader& reader, const server_options& options,
                                        body_room* room) {
    if (reader.is_done()) co_return body_outcome::read;
    const visitor_request& request = reader.get();
    if (!room) reader.discard_body();
    if (request.version >= 11 && iequals(request.field("expect"), "100-continue")) {
        if (!co_await write_continue(stream, options)) co_return body_outcome::failed;
    }
    // The parser reads no more at a time than the buffer has room for: a large body gets room
    // for large reads while it comes, and the connection gives that room back afterwards.
    const bool large =
        room && reader.content_length_remaining().value_or(body_read_size) > head_read_size;
    const std::size_t read_room = large ? body_read_size : 0;
    if (room && !room->cover(read_room)) co_return body_outcome::no_room;
    if (large) buffer.reserve(body_read_size);
    body_pace pace(options.min_body_rate, options.head_timeout, clock_type::now());
    body_outcome outcome = body_outcome::read;
    while (!reader.is_done()) {
        const body_read got = co_await read_paced(stream, buffer, reader, options, pace);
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
    if (large) buffer.shrink_to_fit();
    co_return outcome;
}

template <class Stream>
asio::awaitable<std::optional<refusal>> admit_body(Stream& stream, beast::flat_buffer& buffer,
                                                   request_reader& reader, body_room& room,
                                                   const server_options& options,
                                                   bool announced_too_large) {
    if (announced_too_large) co_return refusal{413, too_large_detail, {}};
    if (const std::uint64_t announced = reader.content_length().value_or(0);
        announced > 0 && !reader.is_done()) {
        const bool taken = co_await room.reserve(announced_body_room(announced),
                                                 clock_type::now() + options.request_timeout);
        if (!taken) co_return busy_refusal();
    }
    const body_outcome outcome = co_await read_body(stream, buffer, reader, options, &room);
    if (outcome != body_outcome::read) room.reset();
    switch (outcome) {
        case body_outcome::read: co_return std::nullopt;
        case body_outcome::failed: break;
        case body_outcome::too_large: co_return refusal{413, too_large_detail, {}};
        case body_outcome::no_room: co_return busy_refusal();
        case body_outcome::too_slow:
            co_return refusal{408, "The request body did not come fast enough.", {}};
    }
    co_return refusal{};
}

// The two streams a visitor connection has.
using plain_stream = beast::tcp_stream;
using tls_stream = beast::ssl_stream<beast::tcp_stream>;

template asio::awaitable<body_outcome> read_body(plain_stream&, beast::flat_buffer&,
                                                 request_reader&, const server_options&,
                                                 body_room*);
template asio::awaitable<body_outcome> read_body(tls_stream&, beast::flat_buffer&,
                                                 request_reader&, const server_options&,
                                                 body_room*);
template asio::awaitable<std::optional<refusal>> admit_body(plain_stream&, beast::flat_buffer&,
                                                            request_reader&, body_room&,
                                                            const server_options&, bool);
template asio::awaitable<std::optional<refusal>> admit_body(tls_stream&, beast::flat_buffer&,
                                                            request_reader&, body_room&,
                                                            const server_options&, bool);

}  // namespace vexor::server

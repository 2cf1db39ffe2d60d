// A visitor's request body coming in: read within its pace, and (the admit step of the request
// pipeline) held in memory within the body budget and the visitor's share of it.
#pragma once

#include "protocol/message.hpp"
#include "server/budget/body_room.hpp"
#include "server/http/request_reader.hpp"
#include "server/options/server_options.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <optional>
#include <string_view>

namespace vexor::server {

/// What became of a request body.
enum class body_outcome { read, too_large, no_room, too_slow, failed };

/// The server's own answer to a request it does not serve further: `status` (0: the connection
/// broke, nothing can be answered), `detail` for the error page and `fields` to add.
struct refusal {
    unsigned status = 0;
    std::string_view detail;
    protocol::header_list fields;
};

/// The answer of a server out of room for bodies: 503, to try again in a second.
refusal busy_refusal();

/// Reads the rest of the request's body from `stream`, beginning with what `buffer` holds. With
/// `room`, the body is kept and its memory covered as it grows (the larger read buffer of a
/// large body included); without, it is dropped as it comes. Each read has the head time-out,
/// and the body as a whole the pace of --min-body-rate: a visitor behind either is too slow.
template <class Stream>
boost::asio::awaitable<body_outcome> read_body(Stream& stream, boost::beast::flat_buffer& buffer,
                                               request_reader& reader,
                                               const server_options& options,
                                               body_room* room = nullptr);

/// Admits the request's body: an announced body takes the room it will occupy before a byte of
/// it is read, waiting up to the request time-out for it; a chunked one takes room as it
/// arrives. Nothing when the body is in, held by `room`; otherwise the answer, after which the
/// connection closes (the room is given back first). `announced_too_large`: the head announced a
/// body over --max-body, which is never read.
template <class Stream>
boost::asio::awaitable<std::optional<refusal>> admit_body(Stream& stream,
                                                          boost::beast::flat_buffer& buffer,
                                                          request_reader& reader,
                                                          body_room& room,
                                                          const server_options& options,
                                                          bool announced_too_large);

}  // namespace vexor::server

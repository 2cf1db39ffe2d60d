// A tunnel client's WebSocket connection, behind one small interface that hides whether TLS is in
// use.
#pragma once

#include "common/outgoing_message.hpp"
#include "server/request_reader.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vexor::server {

/// What one read from a tunnel connection produced.
struct read_piece {
    boost::system::error_code error;
    std::size_t bytes = 0;      // bytes of the current message read
    bool message_done = false;  // the bytes read end the current message
    bool text = false;          // the current message is a text message
};

/// An accepted tunnel WebSocket. Every operation must be started from get_executor() (a strand);
/// at most one read and one write (or close) may be outstanding at a time.
class tunnel_stream {
public:
    virtual ~tunnel_stream() = default;

    /// The strand that serialises the stream's operations.
    virtual boost::asio::any_io_executor get_executor() = 0;

    /// Reads some bytes of the current message into `into`. Messages have no size limit here:
    /// the reader decides what to keep.
    virtual boost::asio::awaitable<read_piece> read_some(boost::asio::mutable_buffer into) = 0;

    /// Sends `text` as one text message.
    virtual boost::asio::awaitable<boost::system::error_code> write_text(std::string_view text) = 0;

    /// Sends each of `messages` as its own text message, in order, the small ones in one write
    /// where they fit, a large body as fragments (write_message). `more` is asked before each
    /// message; false ends the batch there, and what was written so far still goes out. Returns
    /// the first failure.
    virtual boost::asio::awaitable<boost::system::error_code> write_messages(
        std::span<const outgoing_message> messages, const std::function<bool()>& more) = 0;

    /// Runs the closing handshake with `code`.
    virtual boost::asio::awaitable<boost::system::error_code> close(
        boost::beast::websocket::close_code code) = 0;

    /// Closes the TCP connection at once, ending any operation in progress.
    virtual void abort() = 0;
};

/// Longest wait for the other side of a closing handshake.
inline constexpr std::chrono::seconds closing_timeout{10};

/// Completes the WebSocket opening handshake of `request`, read from `stream`, and returns the
/// tunnel connection. No compression, no subprotocol, no message size limit; a closing handshake
/// that the client does not complete within closing_timeout is cut short.
boost::asio::awaitable<boost::system::result<std::shared_ptr<tunnel_stream>>> accept_tunnel_stream(
    boost::beast::tcp_stream stream, const visitor_request& request);

/// The same over TLS.
boost::asio::awaitable<boost::system::result<std::shared_ptr<tunnel_stream>>> accept_tunnel_stream(
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream, const visitor_request& request);

}  // namespace vexor::server

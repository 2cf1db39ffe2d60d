// The WebSocket both programs speak, over TCP, TLS or any other byte stream, at either end of the
// handshake: Beast's WebSocket stream compiled once, in websocket_stream.cpp, for every use.
#pragma once

#include "common/any_stream.hpp"
#include "common/asio_aliases.hpp"
#include "common/outgoing_message.hpp"
#include "common/write_batching_stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexor {

/// How a WebSocket stream reads, writes and waits. The defaults are Beast's own; no stream
/// offers or accepts compression.
struct websocket_settings {
    std::size_t read_limit = std::size_t{16} << 20;  // longest message read; 0: no limit
    bool auto_fragment = true;  // false: every message written goes as the frames it is given
    std::size_t write_buffer = 4096;  // bytes a client masks a message in, at a time
    // How long the other side has to complete an opening or closing handshake; none: forever.
    std::optional<std::chrono::steady_clock::duration> handshake_timeout;
};

/// The settings of the tunnel's WebSocket at either end and of the visitors' WebSockets it
/// relays: every message written goes as the frames it is given (the message writer makes them),
/// a client masks through protocol::tunnel_write_buffer, and a message over `read_limit` bytes
/// fails the read (0: no limit).
websocket_settings relay_settings(std::size_t read_limit);

/// What one read produced.
struct websocket_read {
    error_code error;
    std::size_t bytes = 0;      // bytes of the current message read (none after a failure)
    bool message_done = false;  // those bytes end the current message
    bool text = false;          // the current message is a text message
};

/// The kind of a message written.
enum class message_kind { text, binary };

/// The kind of a control frame read.
enum class control_frame { ping, pong, close };

/// Whether a client's opening handshake names Beast as its User-Agent.
enum class user_agent { sent, omitted };

/// One WebSocket connection. Used from its executor's thread only; at most one read and one
/// write (or close, or ping) at a time. Every awaitable it returns refers to it, and to what it
/// was given, until it completes.
class websocket_stream {
public:
    /// A WebSocket, before its opening handshake, over `transport`.
    explicit websocket_stream(std::unique_ptr<byte_stream> transport);
    ~websocket_stream();
    websocket_stream(websocket_stream&&) noexcept;
    websocket_stream& operator=(websocket_stream&&) noexcept;

    /// The executor its operations run on: the transport's.
    asio::any_io_executor get_executor() const;

    /// Applies `settings`; done before the opening handshake.
    void configure(const websocket_settings& settings);

    /// Completes the opening handshake of `upgrade`, a request already read, answering with
    /// `subprotocol` when it is not empty.
    asio::awaitable<error_code> accept(const http::request<http::empty_body>& upgrade,
                                       std::string subprotocol = std::string());

    /// Reads an upgrade request and completes its opening handshake.
    asio::awaitable<error_code> accept();

    /// Opens the connection as a client: the upgrade request for `target` with Host `host`.
    asio::awaitable<error_code> handshake(std::string host, std::string target, user_agent agent);

    /// Reads some bytes of the current message into `into`.
    asio::awaitable<websocket_read> read_some(asio::mutable_buffer into);

    /// Reads one whole message, appended to `into`; `bytes` is its size.
    asio::awaitable<websocket_read> read(std::string& into);

    /// Sends `payload` as one message of `kind`.
    asio::awaitable<error_code> write(std::string_view payload, message_kind kind);

    /// Sends each of `messages` as its own text message, in order, the small ones in one write
    /// where they fit, a message around a large body as fragments (write_message). `more` is
    /// asked before each message; false ends the batch there, and what was written so far still
    /// goes out. Returns the first failure; the messages after it are not sent.
    asio::awaitable<error_code> write_messages(std::span<const outgoing_message> messages,
                                               std::function<bool()> more);

    /// Runs the closing handshake with `reason`.
    asio::awaitable<error_code> close(websocket::close_reason reason);

    /// Sends a ping.
    asio::awaitable<error_code> ping();

    /// `callback` hears of every ping, pong and close frame that a read comes across.
    void on_control(std::function<void(control_frame, std::string_view)> callback);

    /// The gathering layer under the WebSocket, which write_messages corks and flushes.
    write_batching_stream<any_stream>& gathering();

    /// Closes the TCP connection at once, ending any operation in progress.
    void abort();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace vexor

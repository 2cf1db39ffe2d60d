// A byte stream of any kind (TCP, TLS, a test's double) behind one AsyncStream type: what the
// WebSocket stream of both programs is built on, so that Beast's WebSocket code is compiled once
// for all of them.
#pragma once

#include "common/asio_aliases.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

namespace vexor {

/// The operations of one byte stream, as any_stream calls them. Handlers are invoked the way
/// Asio's own operations invoke them (never from within the initiating call), on the stream's
/// executor: whatever uses the stream runs there. At most one read and one write at a time.
class byte_stream {
public:
    using io_handler = asio::any_completion_handler<void(error_code, std::size_t)>;
    using teardown_handler = asio::any_completion_handler<void(error_code)>;

    /// The pieces of one write: the first few buffers of what was offered, empty ones after.
    using write_buffers = std::array<asio::const_buffer, 8>;

    virtual ~byte_stream() = default;

    /// Where the stream's operations run.
    virtual asio::any_io_executor get_executor() = 0;

    /// Reads some bytes into `into`.
    virtual void async_read_some(asio::mutable_buffer into, io_handler handler) = 0;

    /// Writes some bytes of `from`.
    virtual void async_write_some(const write_buffers& from, io_handler handler) = 0;

    /// Ends the connection as the end of a WebSocket in `role` requires (TLS: close_notify).
    virtual void async_teardown(beast::role_type role, teardown_handler handler) = 0;

    /// The same, blocking.
    virtual void teardown(beast::role_type role, error_code& ec) = 0;

    /// Closes the TCP connection at once, ending any operation in progress.
    virtual void close() = 0;
};

/// A TCP connection as a byte_stream.
std::unique_ptr<byte_stream> make_byte_stream(asio::ip::tcp::socket socket);

/// The same of a TCP stream: its socket alone, without the stream's time limits (the WebSocket
/// above keeps time).
std::unique_ptr<byte_stream> make_byte_stream(beast::tcp_stream stream);

/// A TLS connection, its handshake done, as a byte_stream; its TCP stream's expiry is turned off.
std::unique_ptr<byte_stream> make_byte_stream(beast::ssl_stream<beast::tcp_stream> stream);

/// An AsyncStream over a byte_stream, for Beast's and Asio's templates: whatever it is given to
/// read into or write from, it passes the first buffers on (a read or a write of some bytes may
/// take fewer than were offered).
class any_stream {
public:
    using executor_type = asio::any_io_executor;

    /// The stream over `stream`, which must not be null.
    explicit any_stream(std::unique_ptr<byte_stream> stream)
        : stream_(std::move(stream)), executor_(stream_->get_executor()) {}

    executor_type get_executor() const noexcept { return executor_; }

    /// The stream underneath.
    byte_stream& bytes() noexcept { return *stream_; }

    /// Reads some bytes into the first non-empty buffer of `buffers`.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, byte_stream* stream, asio::mutable_buffer into) {
                stream->async_read_some(into, byte_stream::io_handler(std::move(handler)));
            },
            token, stream_.get(), first_of(buffers));
    }

    /// Writes some bytes of the first buffers of `buffers`.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, byte_stream* stream, const byte_stream::write_buffers& from) {
                stream->async_write_some(from, byte_stream::io_handler(std::move(handler)));
            },
            token, stream_.get(), pieces_of(buffers));
    }

    /// Beast's WebSocket closes the connection this way when a handshake times out.
    friend void beast_close_socket(any_stream& stream) { stream.stream_->close(); }

private:
    template <class MutableBuffers>
    static asio::mutable_buffer first_of(const MutableBuffers& buffers) {
        const auto end = asio::buffer_sequence_end(buffers);
        for (auto it = asio::buffer_sequence_begin(buffers); it != end; ++it) {
            const asio::mutable_buffer buffer(*it);
            if (buffer.size() > 0) return buffer;
        }
        return {};
    }

    template <class ConstBuffers>
    static byte_stream::write_buffers pieces_of(const ConstBuffers& buffers) {
        byte_stream::write_buffers pieces;
        std::size_t count = 0;
        const auto end = asio::buffer_sequence_end(buffers);
        for (auto it = asio::buffer_sequence_begin(buffers); it != end && count < pieces.size();
             ++it) {
            const asio::const_buffer buffer(*it);
            if (buffer.size() > 0) pieces[count++] = buffer;
        }
        return pieces;
    }

    std::unique_ptr<byte_stream> stream_;
    executor_type executor_;  // kept: Beast asks for it at every step
};

/// Beast's WebSocket ends its connection here.
template <class Handler>
void async_teardown(beast::role_type role, any_stream& stream, Handler&& handler) {
    stream.bytes().async_teardown(role,
                                  byte_stream::teardown_handler(std::forward<Handler>(handler)));
}

/// The same, blocking.
inline void teardown(beast::role_type role, any_stream& stream, error_code& ec) {
    stream.bytes().teardown(role, ec);
}

}  // namespace vexor

// Writing a head and a body the way that costs least when the socket has room, as it mostly has:
// at once, with no wait and no deadline set up, and only the rest awaited.
#pragma once

#include "common/asio_aliases.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <array>
#include <cstddef>
#include <string_view>

namespace vexor {

/// One write of `head` then `body`: now() writes what a non-blocking socket takes at once, rest()
/// awaits the remainder. The head and body must outlive it.
class eager_write {
public:
    eager_write(std::string_view head, std::string_view body)
        : buffers_{asio::buffer(head), asio::buffer(body)}, rest_(buffers_) {}

    eager_write(const eager_write&) = delete;
    eager_write& operator=(const eager_write&) = delete;

    /// Writes what `socket` (a TCP socket on any executor), in non-blocking mode, takes without
    /// waiting; the error when it failed (a full socket is not a failure).
    template <class Socket>
    error_code now(Socket& socket) {
        error_code ec;
        const std::size_t n = socket.write_some(rest_, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
        if (!ec) consume(n);
        return ec;
    }

    /// True once everything is written.
    bool done() const { return asio::buffer_size(rest_) == 0; }

    /// Bytes written so far.
    std::size_t written() const { return written_; }

    /// Writes the rest through `stream` (the socket, or a stream over it), calling before_wait()
    /// before each wait for room; the first failure.
    template <class Stream, class BeforeWait>
    asio::awaitable<error_code, typename Stream::executor_type> rest(Stream& stream,
                                                                     BeforeWait before_wait) {
        // Awaited on the stream's own executor type.
        constexpr auto token =
            asio::as_tuple(asio::use_awaitable_t<typename Stream::executor_type>{});
        while (!done()) {
            before_wait();
            auto [ec, n] = co_await stream.async_write_some(rest_, token);
            if (ec) co_return ec;
            consume(n);
        }
        co_return error_code{};
    }

    /// The same, with nothing to do before a wait.
    template <class Stream>
    asio::awaitable<error_code, typename Stream::executor_type> rest(Stream& stream) {
        return rest(stream, [] {});
    }

private:
    void consume(std::size_t n) {
        rest_.consume(n);
        written_ += n;
    }

    const std::array<asio::const_buffer, 2> buffers_;
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest_;
    std::size_t written_ = 0;
};

}  // namespace vexor

// A stream layer that gathers the small writes made while it is corked and sends them in one write
// when uncorked: a batch of WebSocket messages leaves in one system call (one TLS write over TLS)
// instead of one per message, every frame unchanged.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cassert>
#include <concepts>
#include <cstddef>
#include <optional>
#include <utility>

namespace vexor {

/// An AsyncStream over `NextLayer` (a TCP or TLS stream) for one WebSocket stream on top of it.
/// Uncorked, writes pass straight through. Corked, a write of up to max_gathered_write bytes is
/// copied and completes at once (never within its initiating call); the gathered bytes go out in
/// one write at async_flush, or earlier before a larger write (which then passes through) or a
/// teardown. Reads pass through untouched. Writes never overlap on the next layer: one that
/// arrives while another is on its way (Beast's pong during a flush, say) waits its turn. Used
/// from one thread (or strand) only; it must outlive its operations. A masking WebSocket client
/// above it needs a write buffer (write_buffer_bytes) larger than max_gathered_write, or its
/// large messages arrive in pieces small enough to be gathered.
template <class NextLayer>
class write_batching_stream {
public:
    using next_layer_type = NextLayer;
    using executor_type = typename NextLayer::executor_type;

    /// Writes of up to this many bytes are gathered while corked. Below the 64 KiB that
    /// asio::async_write hands each write_some, so that every piece of a large message passes
    /// through; only its short tail may be gathered.
    static constexpr std::size_t max_gathered_write = std::size_t{32} << 10;

    /// Gathered bytes are sent early rather than grow past this.
    static constexpr std::size_t max_gathered = std::size_t{256} << 10;

    /// Constructs the next layer from `args`.
    template <class... Args>
        requires std::constructible_from<NextLayer, Args...>
    explicit write_batching_stream(Args&&... args)
        : next_(std::forward<Args>(args)...),
          turn_(next_.get_executor(), boost::asio::steady_timer::time_point::max()) {}

    // Operations in progress refer to the stream by address.
    write_batching_stream(const write_batching_stream&) = delete;
    write_batching_stream& operator=(const write_batching_stream&) = delete;

    /// The next layer's executor.
    executor_type get_executor() noexcept { return next_.get_executor(); }

    /// The stream underneath.
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    /// Gathers the small writes from now until async_flush.
    void cork() { corked_ = true; }

    /// Ends gathering and sends what was gathered in one write. Completes with that write's
    /// outcome, after it (at once, through the executor, when nothing was gathered).
    template <class Token>
    auto async_flush(Token&& token) {
        corked_ = false;
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            send_op{*this, std::nullopt}, token, next_);
    }

    /// Bytes gathered and not yet sent.
    std::size_t gathered() const { return gathered_.size(); }

    /// Reads from the next layer.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    /// Writes all of `buffers`: gathered while corked and small, otherwise through the next layer
    /// after whatever was gathered.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            write_op<ConstBuffers>{*this, buffers}, token, next_);
    }

    /// Sends what was gathered, then tears the next layer down as the end of a WebSocket
    /// requires. A failed send skips the teardown, as Beast skips it after a failed close frame.
    template <class Token>
    auto async_teardown(boost::beast::role_type role, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            send_op{*this, role}, token, next_);
    }

    /// The same, blocking; no asynchronous write may be in progress.
    void teardown(boost::beast::role_type role, boost::system::error_code& ec) {
        assert(!writing_);
        if (gathered_.size() > 0) {
            boost::asio::write(next_, gathered_.data(), ec);
            gathered_.clear();
            if (ec) return;
        }
        using boost::beast::websocket::teardown;
        teardown(role, next_, ec);
    }

private:
    using error_code = boost::system::error_code;

    // Parks `self` until the write in progress ends; it then runs again from where it stopped.
    template <class Self>
    void wait_turn(Self& self) {
        ++waiting_;
        turn_.async_wait(std::move(self));
    }

    // A waiting operation runs again: it is no longer waiting.
    void woken() {
        assert(waiting_ > 0);
        --waiting_;
    }

    // Starts writing everything gathered; `self` resumes with the outcome.
    template <class Self>
    void send_gathered(Self& self) {
        assert(!writing_ && gathered_.size() > 0);
        writing_ = true;
        boost::asio::async_write(next_, gathered_.data(), std::move(self));
    }

    // A write on the next layer has ended: the waiting operations may go.
    void write_ended() {
        assert(writing_);
        writing_ = false;
        // The timer never expires; cancelling its waits is the wake-up.
        if (waiting_ > 0) turn_.cancel();
    }

    // async_write_some, step by step.
    template <class ConstBuffers>
    struct write_op {
        write_batching_stream& stream;
        ConstBuffers buffers;
        enum class step { start, waited, copied, gathered_sent, passed_through } next = step::start;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t bytes = 0) {
            write_batching_stream& s = stream;
            switch (next) {
                case step::start:
                    break;
                case step::waited:
                    s.woken();
                    break;
                case step::copied:
                    return self.complete(error_code{}, bytes);
                case step::gathered_sent:
                    s.gathered_.clear();
                    s.write_ended();
                    if (ec) return self.complete(ec, 0);
                    break;
                case step::passed_through:
                    s.write_ended();
                    return self.complete(ec, bytes);
            }
            if (s.writing_) {
                next = step::waited;
                return s.wait_turn(self);
            }
            const std::size_t size = boost::asio::buffer_size(buffers);
            if (s.corked_ && size <= max_gathered_write &&
                s.gathered_.size() + size <= max_gathered) {
                s.gathered_.commit(boost::asio::buffer_copy(s.gathered_.prepare(size), buffers));
                next = step::copied;
                // A completion from within the initiating call could recurse without bound.
                return boost::asio::post(s.get_executor(),
                                         boost::asio::append(std::move(self), error_code{}, size));
            }
            // Whatever was gathered goes first, so the bytes keep their order.
            if (s.gathered_.size() > 0) {
                next = step::gathered_sent;
                return s.send_gathered(self);
            }
            next = step::passed_through;
            s.writing_ = true;
            // A copy: the next layer may move `self`, and these buffers with it, before it has
            // taken them.
            const ConstBuffers pieces = buffers;
            s.next_.async_write_some(pieces, std::move(self));
        }
    };

    // async_flush and async_teardown: what was gathered goes out, then the teardown if asked.
    struct send_op {
        write_batching_stream& stream;
        std::optional<boost::beast::role_type> teardown_role;
        enum class step { start, waited, nothing_to_send, sent, torn_down } next = step::start;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
            write_batching_stream& s = stream;
            switch (next) {
                case step::start:
                    break;
                case step::waited:
                    s.woken();
                    break;
                case step::nothing_to_send:
                    return self.complete(error_code{});
                case step::sent:
                    s.gathered_.clear();
                    s.write_ended();
                    if (ec || !teardown_role) return self.complete(ec);
                    return tear_down(self);
                case step::torn_down:
                    return self.complete(ec);
            }
            if (s.writing_) {
                next = step::waited;
                return s.wait_turn(self);
            }
            if (s.gathered_.size() > 0) {
                next = step::sent;
                return s.send_gathered(self);
            }
            if (teardown_role) return tear_down(self);
            next = step::nothing_to_send;
            boost::asio::post(s.get_executor(), std::move(self));
        }

        template <class Self>
        void tear_down(Self& self) {
            next = step::torn_down;
            using boost::beast::websocket::async_teardown;
            async_teardown(*teardown_role, stream.next_, std::move(self));
        }
    };

    NextLayer next_;
    boost::beast::flat_buffer gathered_;
    bool corked_ = false;
    bool writing_ = false;     // a write of this stream's is on its way through the next layer
    std::size_t waiting_ = 0;  // operations parked on turn_
    // Never expires: its waits are the operations that wait for their turn. A timer rather than
    // a list of handlers, so that the parked operations are dropped with their context.
    boost::asio::steady_timer turn_;
};

/// Beast's WebSocket close ends here: sends what was gathered, then tears the next layer down.
template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, write_batching_stream<NextLayer>& stream,
                    Handler&& handler) {
    stream.async_teardown(role, std::forward<Handler>(handler));
}

/// The same, blocking.
template <class NextLayer>
void teardown(boost::beast::role_type role, write_batching_stream<NextLayer>& stream,
              boost::system::error_code& ec) {
    stream.teardown(role, ec);
}

}  // namespace vexor

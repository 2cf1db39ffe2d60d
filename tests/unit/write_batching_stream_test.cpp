// The gathering layer under a Beast WebSocket, over loopback with a plain Beast WebSocket on the
// other end, in both roles: a batch in one write and unchanged on arrival, control frames while
// corked and during a flush, large messages, a close from the other end; and the message writer
// on top of it: messages around a body arrive as the encoder writes them, pings answered between
// their fragments.
#include "common/message_writer.hpp"
#include "common/write_batching_stream.hpp"
#include "protocol/base64.hpp"
#include "protocol/message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using vexor::write_batching_stream;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A test double under the gathering layer: TCP underneath, the size of every write offered to it
// recorded, and writes held back while `holding` is set, until release().
class recording_stream {
public:
    using executor_type = beast::tcp_stream::executor_type;

    explicit recording_stream(beast::tcp_stream next) : next_(std::move(next)) {}

    executor_type get_executor() { return next_.get_executor(); }
    beast::tcp_stream& next_layer() { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                writes.push_back(asio::buffer_size(buffers));
                if (!holding) {
                    next_.async_write_some(buffers, std::move(handler));
                    return;
                }
                auto parked = std::make_shared<decltype(handler)>(std::move(handler));
                held_ = [this, buffers, parked] {
                    next_.async_write_some(buffers, std::move(*parked));
                };
            },
            token, buffers);
    }

    // Lets the held write go.
    void release() {
        holding = false;
        if (auto go = std::exchange(held_, {})) go();
    }

    std::vector<std::size_t> writes;  // sizes offered, in order
    bool holding = false;

private:
    beast::tcp_stream next_;
    std::function<void()> held_;
};

template <class Handler>
void async_teardown(beast::role_type role, recording_stream& stream, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using ours_type = websocket::stream<write_batching_stream<recording_stream>>;
using peer_type = websocket::stream<beast::tcp_stream>;
using gathering_type = write_batching_stream<recording_stream>;

enum class role { server, client };
constexpr role both_roles[] = {role::server, role::client};

// Two connected WebSockets over loopback: ours through the gathering layer, a plain peer.
struct connected_pair {
    explicit connected_pair(role r) : as(r) {}

    asio::io_context ctx;
    role as;
    std::optional<ours_type> ours;
    std::optional<peer_type> peer;
    std::vector<std::string> peer_events;  // what the peer received: messages and "(pong)"

    gathering_type& gathering() { return ours->next_layer(); }
    recording_stream& recorder() { return ours->next_layer().next_layer(); }

    // Bytes of a frame of ours carrying `payload` bytes (under 64 KiB): a client masks.
    std::size_t frame_size(std::size_t payload) const {
        return 2 + (payload >= 126 ? 2 : 0) + (as == role::client ? 4 : 0) + payload;
    }
};

const char* name_of(role r) { return r == role::server ? "as a server" : "as a client"; }

// Starts `task`, a callable returning an awaitable; `done` turns true when it ends.
template <class Task>
void start(asio::io_context& ctx, Task task, bool& done) {
    asio::co_spawn(ctx, std::move(task), [&done](std::exception_ptr failure) {
        done = true;
        if (failure) std::rethrow_exception(failure);
    });
}

// Runs handlers one at a time until `holds()`; false if nothing was left to run before that, or
// if nothing ran for so long that the awaited event is not coming (a failure, not a hang).
template <class Condition>
bool run_until(asio::io_context& ctx, Condition holds) {
    ctx.restart();
    while (!holds()) {
        if (ctx.run_one_for(std::chrono::seconds(10)) == 0) return false;
    }
    return true;
}

// Connects the pair and runs the opening handshake, ours in role `r`.
std::unique_ptr<connected_pair> connect_pair(role r) {
    auto pair = std::make_unique<connected_pair>(r);
    tcp::acceptor acceptor(pair->ctx, {asio::ip::address_v4::loopback(), 0});
    tcp::socket ours(pair->ctx);
    tcp::socket peer(pair->ctx);
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    pair->ours.emplace(beast::tcp_stream(std::move(ours)));
    pair->peer.emplace(beast::tcp_stream(std::move(peer)));

    bool ours_done = false;
    bool peer_done = false;
    auto& o = *pair->ours;
    auto& p = *pair->peer;
    // Whichever side accepts, the other one opens.
    auto accept = [](auto& ws) -> asio::awaitable<void> {
        co_await ws.async_accept(asio::use_awaitable);
    };
    auto open = [](auto& ws) -> asio::awaitable<void> {
        co_await ws.async_handshake("localhost", "/", asio::use_awaitable);
    };
    if (r == role::server) {
        start(pair->ctx, [&] { return accept(o); }, ours_done);
        start(pair->ctx, [&] { return open(p); }, peer_done);
    } else {
        start(pair->ctx, [&] { return accept(p); }, peer_done);
        start(pair->ctx, [&] { return open(o); }, ours_done);
    }
    pair->ctx.run();
    EXPECT_TRUE(ours_done && peer_done);
    o.auto_fragment(false);
    // As both programs set it: a client masks through this buffer, so the layer sees the large
    // messages in pieces of this size.
    o.write_buffer_bytes(std::size_t{128} << 10);
    o.text(true);
    p.text(true);
    p.control_callback(
        [events = &pair->peer_events](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) events->push_back("(pong)");
        });
    pair->recorder().writes.clear();
    return pair;
}

// Starts the peer reading `count` messages into its events; `done` turns true after the last.
void peer_reads(connected_pair& pair, std::size_t count, bool& done) {
    start(
        pair.ctx,
        [&pair, count]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < count; ++i) {
                beast::flat_buffer buffer;
                co_await pair.peer->async_read(buffer, asio::use_awaitable);
                EXPECT_TRUE(pair.peer->got_text());
                pair.peer_events.push_back(beast::buffers_to_string(buffer.data()));
            }
        },
        done);
}

// Starts a read on ours of one message, into `got` (an error as "error: " and its message).
void ours_reads(connected_pair& pair, std::string& got, bool& done) {
    start(
        pair.ctx,
        [&pair, &got]() -> asio::awaitable<void> {
            beast::flat_buffer buffer;
            auto [ec, bytes] = co_await pair.ours->async_read(buffer, use_tuple);
            (void)bytes;
            got = ec ? "error: " + ec.message() : beast::buffers_to_string(buffer.data());
        },
        done);
}

// Starts write_batch of `texts` on ours; `failure` gets its outcome.
void ours_writes_batch(connected_pair& pair, const std::vector<std::string>& texts,
                       std::function<bool()> more, error_code& failure, bool& done) {
    start(
        pair.ctx,
        [&pair, &texts, more = std::move(more), &failure]() -> asio::awaitable<void> {
            failure = co_await vexor::write_batch(*pair.ours, texts, more);
        },
        done);
}

// Short messages of every frame header size below 64 KiB, UTF-8 beyond ASCII, and the empty one.
std::vector<std::string> small_messages() {
    std::vector<std::string> texts = {"", "a", std::string(125, 'x'), std::string(126, 'y'),
                                      "caf\xC3\xA9 \xE2\x82\xAC 1"};
    for (int i = 0; i < 40; ++i) {
        texts.push_back(R"({"type":"proxy_request","request_id":")" + std::to_string(i) + "\"}");
    }
    return texts;
}

std::size_t frames_of(const connected_pair& pair, const std::vector<std::string>& texts) {
    return std::accumulate(texts.begin(), texts.end(), std::size_t{0},
                           [&](std::size_t sum, const std::string& text) {
                               return sum + pair.frame_size(text.size());
                           });
}

TEST(WriteBatchingStream, ABatchLeavesInOneWriteAndArrivesUnchanged) {
    for (role r : both_roles) {
        SCOPED_TRACE(name_of(r));
        auto pair = connect_pair(r);
        const std::vector<std::string> texts = small_messages();
        error_code failure;
        bool written = false;
        bool read = false;
        ours_writes_batch(*pair, texts, [] { return true; }, failure, written);
        peer_reads(*pair, texts.size(), read);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return written && read; }));

        EXPECT_FALSE(failure) << failure.message();
        EXPECT_EQ(pair->recorder().writes, std::vector<std::size_t>{frames_of(*pair, texts)});
        EXPECT_EQ(pair->peer_events, texts);
        EXPECT_EQ(pair->gathering().gathered(), 0u);
    }
}

TEST(WriteBatchingStream, ABatchEndsWhereMoreSaysNoAndTheStartStillGoesOut) {
    for (role r : both_roles) {
        SCOPED_TRACE(name_of(r));
        auto pair = connect_pair(r);
        const std::vector<std::string> texts = {"one", "two", "three", "four"};
        int asked = 0;
        error_code failure;
        bool written = false;
        ours_writes_batch(*pair, texts, [&asked] { return ++asked <= 2; }, failure, written);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return written; }));
        EXPECT_FALSE(failure) << failure.message();
        EXPECT_EQ(asked, 3);

        // Uncorked now: the next message goes on its own, right after the two.
        const std::vector<std::string> later = {"later"};
        written = false;
        ours_writes_batch(*pair, later, [] { return true; }, failure, written);
        bool read = false;
        peer_reads(*pair, 3, read);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return written && read; }));
        EXPECT_EQ(pair->peer_events, (std::vector<std::string>{"one", "two", "later"}));
        EXPECT_EQ(pair->recorder().writes,
                  (std::vector<std::size_t>{pair->frame_size(3) * 2, pair->frame_size(5)}));
    }
}

TEST(WriteBatchingStream, APingWhileCorkedIsAnsweredInTheBatchAndTheStreamGoesOn) {
    for (role r : both_roles) {
        SCOPED_TRACE(name_of(r));
        auto pair = connect_pair(r);
        bool pinged = false;
        pair->ours->control_callback([&pinged](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) pinged = true;
        });
        pair->gathering().cork();
        std::string got;
        bool our_read = false;
        ours_reads(*pair, got, our_read);
        bool ping_sent = false;
        start(pair->ctx, [&] { return pair->peer->async_ping({}, asio::use_awaitable); },
              ping_sent);

        // The pong is written within the handler that saw the ping: gathered, not sent.
        ASSERT_TRUE(run_until(pair->ctx, [&] { return pinged; }));
        EXPECT_TRUE(pair->recorder().writes.empty());
        EXPECT_EQ(pair->gathering().gathered(), pair->frame_size(0));

        const std::vector<std::string> texts = {"first", "second"};
        error_code failure;
        bool written = false;
        bool read = false;
        ours_writes_batch(*pair, texts, [] { return true; }, failure, written);
        peer_reads(*pair, texts.size(), read);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return written && read; }));
        EXPECT_FALSE(failure) << failure.message();
        EXPECT_EQ(pair->recorder().writes,
                  std::vector<std::size_t>{pair->frame_size(0) + frames_of(*pair, texts)});
        EXPECT_EQ(pair->peer_events, (std::vector<std::string>{"(pong)", "first", "second"}));

        // Both directions still work.
        bool peer_wrote = false;
        start(pair->ctx,
              [&]() -> asio::awaitable<void> {
                  co_await pair->peer->async_write(asio::buffer(std::string_view("from the peer")),
                                                   asio::use_awaitable);
              },
              peer_wrote);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return our_read && peer_wrote; }));
        EXPECT_EQ(got, "from the peer");
        const std::vector<std::string> after = {"after"};
        written = read = false;
        ours_writes_batch(*pair, after, [] { return true; }, failure, written);
        peer_reads(*pair, 1, read);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return written && read; }));
        EXPECT_EQ(pair->peer_events.back(), "after");
    }
}

TEST(WriteBatchingStream, APongDuringAFlushWaitsForItsEnd) {
    for (role r : both_roles) {
        SCOPED_TRACE(name_of(r));
        auto pair = connect_pair(r);
        bool pinged = false;
        pair->ours->control_callback([&pinged](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) pinged = true;
        });
        std::string got;
        bool our_read = false;
        ours_reads(*pair, got, our_read);

        // The flush reaches the next layer and is held there.
        pair->recorder().holding = true;
        const std::vector<std::string> texts = {std::string(3000, 'a'), std::string(3000, 'b')};
        error_code failure;
        bool written = false;
        ours_writes_batch(*pair, texts, [] { return true; }, failure, written);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return !pair->recorder().writes.empty(); }));

        bool ping_sent = false;
        start(pair->ctx, [&] { return pair->peer->async_ping({}, asio::use_awaitable); },
              ping_sent);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return pinged; }));
        EXPECT_EQ(pair->recorder().writes.size(), 1u);  // the pong did not cut in

        pair->recorder().release();
        ASSERT_TRUE(run_until(pair->ctx, [&] { return written; }));
        EXPECT_FALSE(failure) << failure.message();

        // A message after the pong makes the peer read past it.
        const std::vector<std::string> after = {"after"};
        written = false;
        ours_writes_batch(*pair, after, [] { return true; }, failure, written);
        bool read = false;
        peer_reads(*pair, texts.size() + 1, read);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return written && read; }));
        EXPECT_EQ(pair->recorder().writes,
                  (std::vector<std::size_t>{frames_of(*pair, texts), pair->frame_size(0),
                                            pair->frame_size(after[0].size())}));
        EXPECT_EQ(pair->peer_events,
                  (std::vector<std::string>{texts[0], texts[1], "(pong)", "after"}));
    }
}

TEST(WriteBatchingStream, ALargeMessagePassesThroughWithoutBeingGathered) {
    for (role r : both_roles) {
        SCOPED_TRACE(name_of(r));
        auto pair = connect_pair(r);
        const std::string small = "small";
        std::string large(std::size_t{1} << 20, 'L');
        for (std::size_t i = 0; i < large.size(); i += 4093) {
            large[i] = static_cast<char>('a' + i % 26);
        }

        // Written one by one, to look at the layer between the messages.
        std::size_t offered_before_flush = 0;
        std::size_t gathered_after_large = 0;
        bool written = false;
        start(
            pair->ctx,
            [&]() -> asio::awaitable<void> {
                auto& gathering = pair->gathering();
                gathering.cork();
                co_await pair->ours->async_write(asio::buffer(small), asio::use_awaitable);
                co_await pair->ours->async_write(asio::buffer(large), asio::use_awaitable);
                gathered_after_large = gathering.gathered();
                const auto& writes = pair->recorder().writes;
                offered_before_flush =
                    std::accumulate(writes.begin(), writes.end(), std::size_t{0});
                co_await pair->ours->async_write(asio::buffer(small), asio::use_awaitable);
                co_await gathering.async_flush(asio::use_awaitable);
            },
            written);
        bool read = false;
        peer_reads(*pair, 3, read);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return written && read; }));

        // What was gathered before it went first, on its own; the large message went out
        // while still corked, all but perhaps a short tail.
        ASSERT_FALSE(pair->recorder().writes.empty());
        EXPECT_EQ(pair->recorder().writes.front(), pair->frame_size(small.size()));
        EXPECT_LE(gathered_after_large, gathering_type::max_gathered_write);
        EXPECT_GE(offered_before_flush, large.size() - gathered_after_large);
        ASSERT_EQ(pair->peer_events.size(), 3u);
        EXPECT_EQ(pair->peer_events[0], small);
        EXPECT_TRUE(pair->peer_events[1] == large) << "the large message arrived changed";
        EXPECT_EQ(pair->peer_events[2], small);
    }
}

TEST(WriteBatchingStream, ACloseFromThePeerWhileCorkedIsAnsweredAfterWhatWasGathered) {
    for (role r : both_roles) {
        SCOPED_TRACE(name_of(r));
        auto pair = connect_pair(r);
        std::string got;
        bool our_read = false;
        ours_reads(*pair, got, our_read);
        const std::vector<std::string> texts = {"before", "the close"};
        bool gathered = false;
        start(
            pair->ctx,
            [&]() -> asio::awaitable<void> {
                pair->gathering().cork();
                for (const std::string& text : texts) {
                    co_await pair->ours->async_write(asio::buffer(text), asio::use_awaitable);
                }
            },
            gathered);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return gathered; }));
        ASSERT_TRUE(pair->recorder().writes.empty());

        // The peer's close discards the messages it reads before our answer; it fails unless
        // that answer arrives, and ours must send it while still corked.
        error_code close_result = asio::error::would_block;
        bool closed = false;
        start(
            pair->ctx,
            [&]() -> asio::awaitable<void> {
                auto [ec] =
                    co_await pair->peer->async_close(websocket::close_code::normal, use_tuple);
                close_result = ec;
            },
            closed);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return closed && our_read; }));
        EXPECT_FALSE(close_result) << close_result.message();
        EXPECT_EQ(got, "error: " + error_code(websocket::error::closed).message());
        const std::size_t close_frame = pair->frame_size(2);  // the code, no reason
        EXPECT_EQ(pair->recorder().writes,
                  std::vector<std::size_t>{frames_of(*pair, texts) + close_frame});

        // The writer's own flush afterwards finds nothing left.
        bool flushed = false;
        error_code flush_result = asio::error::would_block;
        start(
            pair->ctx,
            [&]() -> asio::awaitable<void> {
                auto [ec] = co_await pair->gathering().async_flush(use_tuple);
                flush_result = ec;
            },
            flushed);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return flushed; }));
        EXPECT_FALSE(flush_result) << flush_result.message();
        EXPECT_EQ(pair->recorder().writes.size(), 1u);
    }
}

// A body of `size` bytes that tells its slices apart.
vexor::byte_buffer patterned_body(std::size_t size) {
    vexor::byte_buffer body(size);
    body.resize(size);
    for (std::size_t i = 0; i < size; ++i) body.data()[i] = static_cast<char>(i * 7 + i / 3001);
    return body;
}

// A ProxyResponse around a body of `size` bytes, and the text encode_proxy_response makes of it.
std::pair<vexor::outgoing_message, std::string> response_with_body(std::size_t size) {
    const vexor::protocol::header_list headers = {{"content-type", "application/octet-stream"}};
    auto body = patterned_body(size);
    std::string expected = vexor::protocol::encode_proxy_response("r-1", 200, headers, body.view());
    auto around = vexor::protocol::encode_proxy_response_around("r-1", 200, headers);
    return {vexor::outgoing_message(std::move(around.head), vexor::body_bytes::whole(std::move(body)),
                                    std::move(around.tail)),
            std::move(expected)};
}

TEST(MessageWriter, AMessageAroundABodyArrivesAsTheEncoderWritesIt) {
    constexpr std::size_t slice = vexor::body_fragment_chars / 4 * 3;
    constexpr std::size_t single = vexor::single_frame_body;
    const std::size_t sizes[] = {0, 1, 2, 3, single, single + 1, slice - 1, slice, slice + 1,
                                 3 * slice + 2};
    for (role r : both_roles) {
        SCOPED_TRACE(name_of(r));
        auto pair = connect_pair(r);
        // Each message around a body is followed by a finished text in the same batch.
        std::vector<vexor::outgoing_message> batch;
        std::vector<std::string> expected;
        for (std::size_t size : sizes) {
            auto [message, text] = response_with_body(size);
            batch.push_back(std::move(message));
            expected.push_back(std::move(text));
            batch.emplace_back(std::string("after ") + std::to_string(size));
            expected.push_back("after " + std::to_string(size));
        }
        error_code failure;
        bool written = false;
        start(
            pair->ctx,
            [&]() -> asio::awaitable<void> {
                failure = co_await vexor::write_batch(*pair->ours, batch, [] { return true; });
            },
            written);
        bool read = false;
        peer_reads(*pair, expected.size(), read);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return written && read; }));
        EXPECT_FALSE(failure) << failure.message();
        ASSERT_EQ(pair->peer_events.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_TRUE(pair->peer_events[i] == expected[i])
                << "message " << i << " differs (" << pair->peer_events[i].size() << " bytes, "
                << expected[i].size() << " expected)";
        }
    }
}

TEST(MessageWriter, APingIsAnsweredBetweenTheFragmentsOfALargeMessage) {
    constexpr std::size_t slice = vexor::body_fragment_chars / 4 * 3;
    for (role r : both_roles) {
        SCOPED_TRACE(name_of(r));
        auto pair = connect_pair(r);
        auto [message, expected] = response_with_body(4 * slice);
        std::string got;
        bool our_read = false;
        ours_reads(*pair, got, our_read);  // ours must be reading to see the ping

        // The first fragment reaches the next layer and is held there.
        pair->recorder().holding = true;
        error_code failure;
        bool written = false;
        start(
            pair->ctx,
            [&]() -> asio::awaitable<void> {
                failure = co_await vexor::write_message(*pair->ours, message);
            },
            written);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return !pair->recorder().writes.empty(); }));
        bool ping_sent = false;
        start(pair->ctx, [&] { return pair->peer->async_ping({}, asio::use_awaitable); },
              ping_sent);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return ping_sent; }));
        pair->recorder().release();

        // The peer reads frame by frame: the pong shows up before the message is complete.
        std::string text;
        bool pong_mid_message = false;
        bool peer_done = false;
        pair->peer->control_callback([&](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong && !text.empty()) pong_mid_message = true;
        });
        start(
            pair->ctx,
            [&]() -> asio::awaitable<void> {
                beast::flat_buffer buffer;
                do {
                    co_await pair->peer->async_read_some(buffer, 1 << 20, asio::use_awaitable);
                    text += beast::buffers_to_string(buffer.data());
                    buffer.consume(buffer.size());
                } while (!pair->peer->is_message_done());
            },
            peer_done);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return written && peer_done; }));
        EXPECT_FALSE(failure) << failure.message();
        EXPECT_TRUE(pong_mid_message);
        EXPECT_TRUE(text == expected) << "the message arrived changed";
        EXPECT_GE(pair->recorder().writes.size(), 5u);  // four fragments and the pong
    }
}

}  // namespace

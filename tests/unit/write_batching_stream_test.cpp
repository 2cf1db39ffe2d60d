// The WebSocket stream both programs speak and the gathering layer under it, over loopback with
// another such stream on the other end, ours in both roles: a batch in one write and unchanged on
// arrival, control frames while corked and during a flush, large messages, a close from the other
// end; and the message writer on top of it: messages around a body arrive as the encoder writes
// them, pings answered between their fragments.
#include "common/any_stream.hpp"
#include "common/message_writer.hpp"
#include "common/websocket_stream.hpp"
#include "common/write_batching_stream.hpp"
#include "protocol/base64.hpp"
#include "protocol/message.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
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
using vexor::message_kind;
using vexor::outgoing_message;
using vexor::use_tuple;
using vexor::websocket_read;
using vexor::websocket_stream;

// A test double under the gathering layer: TCP underneath, the size of every write offered to it
// recorded, and writes held back while `holding` is set, until release().
class recording_stream final : public vexor::byte_stream {
public:
    explicit recording_stream(beast::tcp_stream next)
        : next_(vexor::make_byte_stream(std::move(next))) {}

    asio::any_io_executor get_executor() override { return next_->get_executor(); }

    void async_read_some(asio::mutable_buffer into, io_handler handler) override {
        next_->async_read_some(into, std::move(handler));
    }

    void async_write_some(const write_buffers& from, io_handler handler) override {
        writes.push_back(asio::buffer_size(from));
        if (!holding) {
            next_->async_write_some(from, std::move(handler));
            return;
        }
        held_.emplace(from, std::move(handler));
    }

    void async_teardown(beast::role_type role, teardown_handler handler) override {
        next_->async_teardown(role, std::move(handler));
    }

    void teardown(beast::role_type role, error_code& ec) override { next_->teardown(role, ec); }

    void close() override { next_->close(); }

    // Lets the held write go.
    void release() {
        holding = false;
        if (!held_) return;
        auto [from, handler] = std::move(*held_);
        held_.reset();
        next_->async_write_some(from, std::move(handler));
    }

    std::vector<std::size_t> writes;  // sizes offered, in order
    bool holding = false;

private:
    std::unique_ptr<vexor::byte_stream> next_;
    std::optional<std::pair<write_buffers, io_handler>> held_;
};

using gathering_type = vexor::write_batching_stream<vexor::any_stream>;

enum class role { server, client };
constexpr role both_roles[] = {role::server, role::client};

// Two connected WebSockets over loopback: ours over the recording layer, a plain peer.
struct connected_pair {
    explicit connected_pair(role r) : as(r) {}

    asio::io_context ctx;
    role as;
    recording_stream* recording = nullptr;  // owned by `ours`
    std::optional<websocket_stream> ours;
    std::optional<websocket_stream> peer;
    std::vector<std::string> peer_events;  // what the peer received: messages and "(pong)"

    gathering_type& gathering() { return ours->gathering(); }
    recording_stream& recorder() { return *recording; }

    // Bytes of a frame of ours carrying `payload` bytes (under 64 KiB): a client masks.
    std::size_t frame_size(std::size_t payload) const {
        return 2 + (payload >= 126 ? 2 : 0) + (as == role::client ? 4 : 0) + payload;
    }
};

const char* name_of(role r) { return r == role::server ? "as a server" : "as a client"; }

// Each text as a finished message.
std::vector<outgoing_message> messages_of(const std::vector<std::string>& texts) {
    return std::vector<outgoing_message>(texts.begin(), texts.end());
}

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
    auto recording = std::make_unique<recording_stream>(beast::tcp_stream(std::move(ours)));
    pair->recording = recording.get();
    pair->ours.emplace(std::move(recording));
    pair->peer.emplace(vexor::make_byte_stream(beast::tcp_stream(std::move(peer))));
    // As both programs set it: a client masks through its large write buffer, so the layer sees
    // the large messages in pieces of that size.
    pair->ours->configure(vexor::relay_settings(0));

    bool ours_done = false;
    bool peer_done = false;
    auto& o = *pair->ours;
    auto& p = *pair->peer;
    // Whichever side accepts, the other one opens.
    auto accept = [](websocket_stream& ws) -> asio::awaitable<void> {
        EXPECT_FALSE(co_await ws.accept());
    };
    auto open = [](websocket_stream& ws) -> asio::awaitable<void> {
        EXPECT_FALSE(co_await ws.handshake("localhost", "/", vexor::user_agent::sent));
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
    p.on_control([events = &pair->peer_events](vexor::control_frame kind, std::string_view) {
        if (kind == vexor::control_frame::pong) events->push_back("(pong)");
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
                std::string text;
                const websocket_read read = co_await pair.peer->read(text);
                EXPECT_FALSE(read.error) << read.error.message();
                EXPECT_TRUE(read.text);
                pair.peer_events.push_back(std::move(text));
            }
        },
        done);
}

// Starts a read on ours of one message, into `got` (an error as "error: " and its message).
void ours_reads(connected_pair& pair, std::string& got, bool& done) {
    start(
        pair.ctx,
        [&pair, &got]() -> asio::awaitable<void> {
            std::string text;
            const websocket_read read = co_await pair.ours->read(text);
            got = read.error ? "error: " + read.error.message() : text;
        },
        done);
}

// Starts writing `texts` on ours as one batch; `failure` gets its outcome.
void ours_writes_batch(connected_pair& pair, const std::vector<std::string>& texts,
                       std::function<bool()> more, error_code& failure, bool& done) {
    start(
        pair.ctx,
        [&pair, batch = messages_of(texts), more = std::move(more),
         &failure]() -> asio::awaitable<void> {
            failure = co_await pair.ours->write_messages(batch, more);
        },
        done);
}

// Starts a ping from the peer.
void peer_pings(connected_pair& pair, bool& done) {
    start(
        pair.ctx,
        [&pair]() -> asio::awaitable<void> { EXPECT_FALSE(co_await pair.peer->ping()); }, done);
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
        pair->ours->on_control([&pinged](vexor::control_frame kind, std::string_view) {
            if (kind == vexor::control_frame::ping) pinged = true;
        });
        pair->gathering().cork();
        std::string got;
        bool our_read = false;
        ours_reads(*pair, got, our_read);
        bool ping_sent = false;
        peer_pings(*pair, ping_sent);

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
        start(
            pair->ctx,
            [&]() -> asio::awaitable<void> {
                EXPECT_FALSE(co_await pair->peer->write("from the peer", message_kind::text));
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
        pair->ours->on_control([&pinged](vexor::control_frame kind, std::string_view) {
            if (kind == vexor::control_frame::ping) pinged = true;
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
        peer_pings(*pair, ping_sent);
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
                EXPECT_FALSE(co_await pair->ours->write(small, message_kind::text));
                EXPECT_FALSE(co_await pair->ours->write(large, message_kind::text));
                gathered_after_large = gathering.gathered();
                const auto& writes = pair->recorder().writes;
                offered_before_flush =
                    std::accumulate(writes.begin(), writes.end(), std::size_t{0});
                EXPECT_FALSE(co_await pair->ours->write(small, message_kind::text));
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
                    EXPECT_FALSE(co_await pair->ours->write(text, message_kind::text));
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
                close_result = co_await pair->peer->close(websocket::close_code::normal);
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
                failure = co_await pair->ours->write_messages(batch, [] { return true; });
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
        std::vector<outgoing_message> batch;
        batch.push_back(std::move(message));
        start(
            pair->ctx,
            [&]() -> asio::awaitable<void> {
                failure = co_await pair->ours->write_messages(batch, [] { return true; });
            },
            written);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return !pair->recorder().writes.empty(); }));
        bool ping_sent = false;
        peer_pings(*pair, ping_sent);
        ASSERT_TRUE(run_until(pair->ctx, [&] { return ping_sent; }));
        pair->recorder().release();

        // The peer reads frame by frame: the pong shows up before the message is complete.
        std::string text;
        bool pong_mid_message = false;
        bool peer_done = false;
        pair->peer->on_control([&](vexor::control_frame kind, std::string_view) {
            if (kind == vexor::control_frame::pong && !text.empty()) pong_mid_message = true;
        });
        start(
            pair->ctx,
            [&]() -> asio::awaitable<void> {
                std::string buffer(std::size_t{1} << 20, '\0');
                websocket_read piece;
                do {
                    piece = co_await pair->peer->read_some(asio::buffer(buffer));
                    EXPECT_FALSE(piece.error) << piece.error.message();
                    text.append(buffer, 0, piece.bytes);
                } while (!piece.error && !piece.message_done);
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

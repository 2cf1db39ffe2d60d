// The bridge's socket-free parts: the local URL, UTF-8 repair, the ws_senders map, a bridge's
// registration and the session's side of relayed messages and closes.
#include "client/local_connect.hpp"
#include "client/outgoing_queue.hpp"
#include "client/utf8.hpp"
#include "client/ws_bridge.hpp"
#include "client/ws_senders.hpp"
#include "protocol/base64.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using vexor::client::local_message;
using kind = vexor::client::local_message::kind;

// What a consumer has taken from a local queue so far, and whether the queue ended.
struct consumer {
    // Holds items in arrival order across batches, so a test can index into it to check ordering
    // as well as content.
    std::vector<local_message> items;
    // Set only after the receive loop has left, so false means the consumer is still waiting on an
    // open queue, not merely that nothing has arrived.
    bool ended = false;
};

// Runs whatever is ready; a consumer parked on an open queue stays parked.
void settle(asio::io_context& ctx) {
    // A poll that runs out of work leaves the context stopped, and a stopped context returns from
    // the next poll at once. Without the restart, every settle after such a poll would run
    // nothing.
    ctx.restart();
    // Unlike run(), poll() never blocks, so a consumer waiting on a queue that stays open cannot
    // hang the test.
    ctx.poll();
}

// Starts a consumer of `rx` that records into `into` (which outlives `ctx`'s last run), and
// lets it take what is queued.
void consume(asio::io_context& ctx, vexor::client::local_receiver rx, consumer& into) {
    // The lambda captures nothing and takes its state as parameters. Parameters are moved or
    // copied into the coroutine frame, whereas captures would live in the temporary closure, which
    // is gone by the time the coroutine resumes.
    asio::co_spawn(
        ctx,
        [](vexor::client::local_receiver rx, consumer* into) -> asio::awaitable<void> {
            std::vector<local_message> batch;
            // The wait yields false only once the queue has been closed and drained: items queued
            // before the close are still recorded first, which the replacement and close tests
            // rely on.
            while (co_await rx.wait()) {
                rx.take_all(batch);
                for (local_message& item : batch) into->items.push_back(std::move(item));
                // The items have been moved from, so the batch is emptied before it is used for
                // the next take.
                batch.clear();
            }
            into->ended = true;
        }(std::move(rx), &into),
        [](std::exception_ptr e) {
            // Rethrowing from the completion handler carries a coroutine's exception out of the
            // poll or run that drives the context, so it fails the test instead of vanishing.
            if (e) std::rethrow_exception(e);
        });
    settle(ctx);
}

// --- the local URL -------------------------------------------------------------------------

struct url_case {
    std::string path;
    std::string query;
    std::string url;
    std::string target;
};

TEST(LocalWebSocketUrl, PathAndQueryAreAppendedUnchanged) {
    const std::vector<url_case> cases = {
        {"/ws", "", "ws://localhost:3000/ws", "/ws"},
        {"/ws", "a=1", "ws://localhost:3000/ws?a=1", "/ws?a=1"},
        {"/ws", "?x", "ws://localhost:3000/ws??x", "/ws??x"},  // a leading "?" is kept
        {"", "", "ws://localhost:3000", "/"},
        {"", "a=1&b=2", "ws://localhost:3000?a=1&b=2", "/?a=1&b=2"},
        {"?x", "", "ws://localhost:3000?x", "/?x"},
        {"//elsewhere.example/p", "", "ws://localhost:3000//elsewhere.example/p",
         "//elsewhere.example/p"},
        {"/a%20b/\xC3\xA9", "q=%2F", "ws://localhost:3000/a%20b/\xC3\xA9?q=%2F",
         "/a%20b/\xC3\xA9?q=%2F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("path=" + c.path + " query=" + c.query);
        EXPECT_EQ(vexor::client::local_websocket_url(3000, c.path, c.query), c.url);
        auto target = vexor::client::local_request_target(c.path, c.query);
        // The result must hold a value before it is dereferenced below, so a refusal ends the test
        // here and prints the reason.
        ASSERT_TRUE(target) << target.error().message();
        EXPECT_EQ(*target, c.target);
    }
    // The highest port number, so the port is written out in full with all five digits.
    EXPECT_EQ(vexor::client::local_websocket_url(65535, "/", ""), "ws://localhost:65535/");
}

TEST(LocalWebSocketUrl, RefusesPathsThatLeaveTheLocalAuthorityOrBreakTheRequestLine) {
    struct refused {
        std::string path;
        std::string query;
        vexor::client::bridge_error why;
    };
    // The explicit length in the NUL row matters: built from the bare literal, the string would
    // stop at the NUL and the query would be a plain "a", with nothing in it to refuse.
    const std::vector<refused> cases = {
        {"abc", "", vexor::client::bridge_error::invalid_path},
        {"@elsewhere.example/", "", vexor::client::bridge_error::invalid_path},
        {".example:80/", "", vexor::client::bridge_error::invalid_path},
        {"#frag", "", vexor::client::bridge_error::invalid_path},
        {"/a\r\nCookie: x", "", vexor::client::bridge_error::invalid_character},
        {"/a b", "", vexor::client::bridge_error::invalid_character},
        {"/ws", "a=1\r\nX-Injected: 1", vexor::client::bridge_error::invalid_character},
        {"/ws", "a=\t", vexor::client::bridge_error::invalid_character},
        {"/ws", std::string("a\0b", 3), vexor::client::bridge_error::invalid_character},
        {"/\x7F", "", vexor::client::bridge_error::invalid_character},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("path=" + c.path + " query=" + c.query);
        auto target = vexor::client::local_request_target(c.path, c.query);
        ASSERT_FALSE(target);
        // Compares the whole error code, category included, so a shape error and a forbidden
        // character cannot be mistaken for each other.
        EXPECT_EQ(target.error(), make_error_code(c.why));
        EXPECT_FALSE(target.error().message().empty());
    }
}

// --- UTF-8 repair --------------------------------------------------------------------------

const std::string fffd = "\xEF\xBF\xBD";

// A run of bytes that could still begin a valid sequence counts as one error; a byte that cannot
// continue it starts a new one. E2 82 before "z" is a good start cut short, hence one replacement.
// In E0 80 AF the 80 may not follow E0, so the lead and both continuations are replaced
// separately, giving three.
TEST(RepairUtf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
    struct repair_case {
        const char* name;
        std::string in;
        std::string out;
    };
    // A hex escape takes in every hex digit that follows it, so "\xC2b" would not be the byte C2
    // and a "b". The rows therefore put "z" after an escape, or write the letter as an escape too,
    // like \x62.
    const std::vector<repair_case> cases = {
        {"empty", "", ""},
        {"ascii with NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", "a" + fffd + "z"},
        {"two continuations", "\x80\xBF", fffd + fffd},
        {"truncated three-byte", "\xE2\x82z", fffd + "z"},
        {"truncated four-byte at end", "a\xF0\x9F\x98", "a" + fffd},
        {"overlong two-byte", "\xC0\xAF", fffd + fffd},
        {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"never a lead byte", "\xF5\xFF\xFE", fffd + fffd + fffd},
        {"lead followed by a lead", "\xC3\xC3\xA9", fffd + "\xC3\xA9"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        // The example that the Unicode standard gives for this practice.
        {"standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vexor::client::repair_utf8(c.in), c.out);
    }
}

TEST(RepairUtf8, ValidTextIsHandedBackWithoutACopy) {
    // The length keeps the text out of the string's internal short buffer. Only a heap buffer
    // changes hands in a move; a short string's bytes would be copied, and the address check below
    // would mean nothing.
    std::string text(4096, 'x');
    text += "\xC3\xA9";
    // Has to be read before the move, since afterwards the text no longer owns this buffer.
    const char* storage = text.data();
    const std::string repaired = vexor::client::repair_utf8(std::move(text));
    EXPECT_EQ(repaired.data(), storage);
    EXPECT_EQ(repaired.size(), 4098u);
}

TEST(RepairUtf8, InvalidByteDeepInsideLongTextIsFound) {
    std::string text(10000, 'y');
    text[7777] = '\xFF';
    std::string expected(10000, 'y');
    // One invalid byte becomes the three bytes of U+FFFD, so the expected text is 10002 bytes long
    // and everything after the bad byte shifts by two.
    expected.replace(7777, 1, fffd);
    EXPECT_EQ(vexor::client::repair_utf8(text), expected);
}

// --- ws_senders ----------------------------------------------------------------------------

TEST(WsSenders, PushReachesTheRegisteredQueueAndFailsWithoutOne) {
    // This context is never run: inserting and pushing give their results at once, and a true from
    // push means the queue accepted the message, not that a bridge has read it.
    asio::io_context ctx;
    vexor::client::ws_senders senders(ctx.get_executor());
    auto [tx, rx] = vexor::client::make_local_queue(ctx.get_executor());
    senders.insert("w1", std::move(tx));

    EXPECT_TRUE(senders.push("w1", {kind::text, "hello"}));
    EXPECT_FALSE(senders.push("w2", {kind::text, "nobody"}));
    EXPECT_FALSE(senders.push("W1", {kind::text, "ids compare exactly"}));

    // Once the bridge has dropped its receiver, the entry still exists but pushes fail.
    rx = vexor::client::local_receiver();
    EXPECT_FALSE(senders.push("w1", {kind::text, "late"}));
}

TEST(WsSenders, ReplacingAnEntryClosesTheOlderQueue) {
    asio::io_context ctx;
    // Consumers are destroyed before the context, which is fine because nothing runs the context
    // after the test body: a coroutine still parked is destroyed without writing to its consumer
    // again.
    consumer old_bridge, new_bridge;
    vexor::client::ws_senders senders(ctx.get_executor());
    auto [old_tx, old_rx] = vexor::client::make_local_queue(ctx.get_executor());
    auto [new_tx, new_rx] = vexor::client::make_local_queue(ctx.get_executor());
    // The returned value identifies this particular insertion rather than the id. It is what lets
    // a later remove tell its own entry from a successor under the same id.
    const auto old_registration = senders.insert("w1", std::move(old_tx));
    EXPECT_TRUE(senders.push("w1", {kind::text, "before"}));
    const auto new_registration = senders.insert("w1", std::move(new_tx));
    EXPECT_NE(old_registration, new_registration);
    EXPECT_TRUE(senders.push("w1", {kind::text, "after"}));

    // The older queue is read only after it was replaced, so this shows that closing it keeps the
    // message already queued and delivers it before the end.
    consume(ctx, std::move(old_rx), old_bridge);
    consume(ctx, std::move(new_rx), new_bridge);
    ASSERT_EQ(old_bridge.items.size(), 1u);
    EXPECT_EQ(old_bridge.items[0].payload, "before");
    EXPECT_TRUE(old_bridge.ended);
    ASSERT_EQ(new_bridge.items.size(), 1u);
    EXPECT_EQ(new_bridge.items[0].payload, "after");
    EXPECT_FALSE(new_bridge.ended);

    // The replaced bridge's clean-up leaves its successor registered...
    senders.remove("w1", old_registration);
    EXPECT_TRUE(senders.push("w1", {kind::text, "still"}));
    settle(ctx);
    ASSERT_EQ(new_bridge.items.size(), 2u);
    EXPECT_EQ(new_bridge.items[1].payload, "still");
    EXPECT_FALSE(new_bridge.ended);

    // ...and its successor's own clean-up removes it, which ends its queue.
    senders.remove("w1", new_registration);
    EXPECT_FALSE(senders.push("w1", {kind::text, "gone"}));
    settle(ctx);
    EXPECT_EQ(new_bridge.items.size(), 2u);
    EXPECT_TRUE(new_bridge.ended);
}

// Called with the id alone, remove is unconditional and returns the sender itself, so the caller
// can still push a last message before letting the queue end. An unknown or already removed id
// gives an empty result.
TEST(WsSenders, RemoveHandsOverTheOnlySender) {
    asio::io_context ctx;
    consumer bridge;
    vexor::client::ws_senders senders(ctx.get_executor());
    auto [tx, rx] = vexor::client::make_local_queue(ctx.get_executor());
    senders.insert("w1", std::move(tx));
    // Started before the removal, so the consumer is already waiting and must be woken by both the
    // last message and the end of the queue.
    consume(ctx, std::move(rx), bridge);

    EXPECT_FALSE(senders.remove("other"));
    auto removed = senders.remove("w1");
    ASSERT_TRUE(removed);
    EXPECT_FALSE(senders.remove("w1"));
    EXPECT_FALSE(senders.push("w1", {kind::text, "x"}));

    // Still open while the removed sender is held; ended once it is dropped.
    EXPECT_TRUE(removed->push({kind::text, "last"}));
    settle(ctx);
    EXPECT_EQ(bridge.items.size(), 1u);
    EXPECT_FALSE(bridge.ended);
    // Destroys the last sender, and that is what ends the queue; removing the entry from the map
    // did not.
    removed.reset();
    settle(ctx);
    EXPECT_EQ(bridge.items.size(), 1u);
    EXPECT_TRUE(bridge.ended);
}

// --- a bridge's registration --------------------------------------------------------------

TEST(BridgeRegistration, HoldsMessagesFromTheStartUntilTheBridgeTakesThem) {
    asio::io_context ctx;
    consumer bridge;
    auto senders = std::make_shared<vexor::client::ws_senders>(ctx.get_executor());
    // Held in an optional so that the test can pick the moment of destruction. Constructing it
    // already creates the queue and registers the id, so the pushes below succeed before anyone
    // has asked for the receiver.
    std::optional<vexor::client::bridge_registration> started(std::in_place, senders, "w1");
    EXPECT_TRUE(senders->push("w1", {kind::text, "first"}));
    EXPECT_TRUE(senders->push("w1", {kind::binary, "second"}));
    {
        // As when the registration is handed to the bridge task: the moved-from one leaves the
        // entry alone.
        vexor::client::bridge_registration local(std::move(*started));
        started.reset();
        EXPECT_TRUE(senders->push("w1", {kind::text, "third"}));
        consume(ctx, local.take_receiver(), bridge);
        ASSERT_EQ(bridge.items.size(), 3u);
        EXPECT_EQ(bridge.items[0].payload, "first");
        EXPECT_EQ(bridge.items[1].type, kind::binary);
        EXPECT_EQ(bridge.items[2].payload, "third");
        EXPECT_FALSE(bridge.ended);
    }
    // The bridge has ended: its entry is gone and its queue with it.
    EXPECT_FALSE(senders->push("w1", {kind::text, "late"}));
    // The consumer was parked when the registration went away, so it needs another turn of the
    // context to notice the end.
    settle(ctx);
    EXPECT_EQ(bridge.items.size(), 3u);
    EXPECT_TRUE(bridge.ended);
}

TEST(BridgeRegistration, ANewerRegistrationOutlivesTheOlderOne) {
    asio::io_context ctx;
    consumer older_bridge, newer_bridge;
    auto senders = std::make_shared<vexor::client::ws_senders>(ctx.get_executor());
    std::optional<vexor::client::bridge_registration> older(std::in_place, senders, "w1");
    EXPECT_TRUE(senders->push("w1", {kind::text, "to the older"}));
    // Registering the same id again replaces the map entry, which closes the older queue with its
    // one message still inside.
    vexor::client::bridge_registration newer(senders, "w1");
    EXPECT_TRUE(senders->push("w1", {kind::text, "to the newer"}));
    consume(ctx, older->take_receiver(), older_bridge);
    // The older registration's destructor runs while the id belongs to the newer one. Removing by
    // id alone would take out the newer entry, and the next push would fail.
    older.reset();
    EXPECT_TRUE(senders->push("w1", {kind::text, "still the newer"}));

    consume(ctx, newer.take_receiver(), newer_bridge);
    ASSERT_EQ(older_bridge.items.size(), 1u);
    EXPECT_EQ(older_bridge.items[0].payload, "to the older");
    EXPECT_TRUE(older_bridge.ended);
    ASSERT_EQ(newer_bridge.items.size(), 2u);
    EXPECT_EQ(newer_bridge.items[0].payload, "to the newer");
    EXPECT_EQ(newer_bridge.items[1].payload, "still the newer");
    EXPECT_FALSE(newer_bridge.ended);
}

TEST(StartBridgeTask, RegistersBeforeTheTaskRunsAndForgetsTheIdWhenItFails) {
    asio::io_context ctx;
    auto senders = std::make_shared<vexor::client::ws_senders>(ctx.get_executor());
    auto outgoing = std::make_shared<vexor::client::outgoing_queue>(ctx.get_executor());
    auto app = std::make_shared<vexor::client::local_app>(ctx.get_executor(), 3000);
    // A path that is refused before any connection attempt: the failure needs no socket.
    vexor::client::start_bridge_task({"w1", "no-slash", "", {}}, outgoing, senders, app);
    // The session's reader hands on the next message before the bridge task has run.
    EXPECT_TRUE(senders->push("w1", {kind::text, "sent at once"}));
    // Runs until no work is left, so its return also shows that the failed task finished and left
    // nothing pending.
    ctx.run();
    EXPECT_FALSE(senders->push("w1", {kind::text, "after the failure"}));

    // Nothing was sent to the server, and the name was never looked up.
    EXPECT_EQ(outgoing->size(), 0u);
    EXPECT_TRUE(app->endpoints().empty());
}

// --- the session's side --------------------------------------------------------------------

class SessionSide : public ::testing::Test {
protected:
    SessionSide() {
        auto [tx, rx] = vexor::client::make_local_queue(ctx_.get_executor());
        // The map now holds the only sender, so in these tests the queue can end only through an
        // action on the map.
        senders_.insert("w1", std::move(tx));
        consume(ctx_, std::move(rx), bridge_);
    }

    // Builds a message as it would arrive from the server, with the payload in base64. Tests of
    // malformed payloads bypass it, because it can only produce valid encodings.
    static vexor::protocol::WebSocketMessage message(std::string_view bytes, bool binary,
                                                     std::string ws_id = "w1") {
        return {std::move(ws_id), vexor::protocol::base64_encode(bytes), binary};
    }

    // Declared first because the map below is initialised from its executor, and because members
    // are destroyed in reverse order, so the context outlives the map.
    asio::io_context ctx_;
    consumer bridge_;
    vexor::client::ws_senders senders_{ctx_.get_executor()};
};

TEST_F(SessionSide, PayloadsArriveDecodedWithTextMadeValid) {
    struct forward_case {
        const char* name;
        std::string bytes;
        bool binary;
        kind type;
        std::string payload;
    };
    // The same bytes appear as text and as binary to show that only the flag decides on repair. As
    // text, FF and the C3 cut short by "z" each become one replacement. Empty payloads still count
    // as messages and must arrive.
    const std::vector<forward_case> cases = {
        {"text", "h\xC3\xA9llo", false, kind::text, "h\xC3\xA9llo"},
        {"invalid text", "a\xFF\xC3z", false, kind::text, "a" + fffd + fffd + "z"},
        {"binary kept byte for byte", "a\xFF\xC3z", true, kind::binary, "a\xFF\xC3z"},
        {"empty binary", "", true, kind::binary, ""},
        {"empty text", "", false, kind::text, ""},
    };
    for (const auto& c : cases) vexor::client::forward_to_bridge(senders_, message(c.bytes, c.binary));
    settle(ctx_);

    // Checked before the loop, which indexes the received items by case number; a dropped message
    // would otherwise shift or overrun them.
    ASSERT_EQ(bridge_.items.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(bridge_.items[i].type, cases[i].type);
        EXPECT_EQ(bridge_.items[i].payload, cases[i].payload);
    }
    EXPECT_FALSE(bridge_.ended);
}

TEST_F(SessionSide, UndecodableOrUnaddressedMessagesAreDropped) {
    // With its padding, "aGk=" decodes to "hi", so the absent "=" is all that is wrong with this
    // payload.
    vexor::client::forward_to_bridge(senders_, {"w1", "aGk", false});   // padding missing
    vexor::client::forward_to_bridge(senders_, {"w1", "aG k=", true});  // space inside
    vexor::client::forward_to_bridge(senders_, message("x", false, "w2"));
    vexor::client::forward_to_bridge(senders_, message("kept", false));
    settle(ctx_);
    // The one survivor was sent last, so this also shows that a dropped message leaves the bridge
    // registered and its queue open.
    ASSERT_EQ(bridge_.items.size(), 1u);
    EXPECT_EQ(bridge_.items[0].payload, "kept");
}

TEST_F(SessionSide, CloseQueuesACloseEndsTheQueueAndForgetsTheId) {
    vexor::client::forward_to_bridge(senders_, message("first", false));
    // Queued behind "first", so the bridge handles everything relayed earlier before it sees the
    // close.
    vexor::client::close_bridge(senders_, "w1");
    vexor::client::forward_to_bridge(senders_, message("after close", false));
    vexor::client::close_bridge(senders_, "w1");       // already gone: nothing happens
    vexor::client::close_bridge(senders_, "unknown");  // never known: nothing happens
    settle(ctx_);

    // Exactly two: the message sent after the close found no entry, and the repeated close did not
    // queue a second one.
    ASSERT_EQ(bridge_.items.size(), 2u);
    EXPECT_EQ(bridge_.items[0].payload, "first");
    EXPECT_EQ(bridge_.items[1].type, kind::close);
    EXPECT_EQ(bridge_.items[1].payload, "");
    EXPECT_TRUE(bridge_.ended);
}

}  // namespace

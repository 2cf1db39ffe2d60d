// The record steps the visitor pipeline calls: every way an exchange or a WebSocket ends leaves
// the operator's counts right and one ending in the ring, and a tap without a watch does nothing.
#include "server/inspector/exchange_tap.hpp"
#include "server/inspector/tunnel_watch.hpp"
#include "server/inspector/websocket_tap.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vexor::server::inspector {
namespace {

const protocol::header_list fields{{"Host", "abc.example.com"}, {"X-Trace", "1"}};

std::shared_ptr<tunnel_watch> make_watch() {
    auto watch = std::make_shared<tunnel_watch>();
    watch->ring = std::make_shared<tunnel_ring>("abc", ring_limits{},
                                                std::make_shared<record_budget>(default_memory));
    watch->client_address = "198.51.100.4";
    return watch;
}

// Brings a tap to the point where a reply is awaited. The four bytes of "ping" are what the tests
// later expect as bytes_in. The tap gets a plain pointer, so the watch must outlive it.
exchange_tap begun(tunnel_watch& watch) {
    exchange_tap tap(&watch, {"203.0.113.7", "POST", "/hook", fields});
    tap.request_body("ping");
    tap.forwarded();
    return tap;
}

TEST(InspectorTap, EveryEndingLeavesTheCountsRightAndOneOutcome) {
    struct ending {
        const char* what;
        std::function<void(exchange_tap&)> end;
        exchange_outcome outcome;
        std::optional<unsigned> status;
        std::uint64_t bytes_out;
    };
    // The status stays empty where no reply went out. The server's own reply has a status but adds
    // nothing to bytes_out, which counts the five bytes of "hello" in the first row. The last row
    // assigns an empty tap over the running one, so the exchange has to be ended by the assignment
    // itself.
    const ending endings[] = {
        {"answered",
         [](exchange_tap& t) {
             t.reply(201, {{"X-Reply", "yes"}}, "hello");
             t.answered();
         },
         exchange_outcome::answered, 201, 5},
        {"own reply", [](exchange_tap& t) { t.own_reply(504, "late"); },
         exchange_outcome::server_reply, 504, 0},
        {"abandoned", [](exchange_tap& t) { t.abandoned("gone"); }, exchange_outcome::abandoned,
         std::nullopt, 0},
        {"destroyed", [](exchange_tap& t) { t = exchange_tap(); }, exchange_outcome::abandoned,
         std::nullopt, 0},
    };
    for (const auto& e : endings) {
        // A fresh watch for each ending, so the counts start from zero.
        auto watch = make_watch();
        exchange_tap tap = begun(*watch);
        // The exchange counts as in flight before any ending, so the zero below shows that the
        // ending took it off.
        EXPECT_EQ(watch->in_flight.load(), 1u) << e.what;
        e.end(tap);
        // A later ending (the server's error page after a written reply, say) changes nothing.
        tap.own_reply(502, "again");
        const tunnel_summary row = watch->summary();
        EXPECT_EQ(row.in_flight, 0u) << e.what;
        EXPECT_EQ(row.requests, 1u) << e.what;
        EXPECT_EQ(row.bytes_in, 4u) << e.what;
        EXPECT_EQ(row.bytes_out, e.bytes_out) << e.what;
        const auto kept = watch->ring->exchanges(10);
        // The record made at the start is replaced by its ending, so one exchange leaves one
        // record.
        ASSERT_EQ(kept.size(), 1u) << e.what;
        EXPECT_EQ(kept[0]->outcome, e.outcome) << e.what;
        EXPECT_EQ(kept[0]->status, e.status) << e.what;
        EXPECT_EQ(kept[0]->request_body.bytes, "ping") << e.what;
    }
}

TEST(InspectorTap, AMovedTapEndsOnceAndAReplayIsMarked) {
    auto watch = make_watch();
    // The trailing 7 is the id of the exchange this one replays, and it must reach the record as
    // replay_of.
    exchange_tap first(watch.get(), {"203.0.113.7", "GET", "/a", fields, 7});
    exchange_tap moved(std::move(first));
    first.answered();  // the moved-from tap records nothing
    // The exchange is still open because `first` gave it up in the move. If both taps held it, it
    // would now read as answered.
    EXPECT_EQ(watch->ring->exchanges(10)[0]->outcome, exchange_outcome::in_flight);
    moved.own_reply(413, "too large");
    const auto kept = watch->ring->exchanges(10);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]->replay_of, 7u);
    EXPECT_EQ(kept[0]->reason, "too large");
}

TEST(InspectorTap, WithoutAWatchNothingIsRecorded) {
    exchange_tap tap(nullptr, {"203.0.113.7", "GET", "/", fields});
    tap.request_body("x");
    tap.forwarded();
    tap.answered();
    // 0 stands for "no record", as there is no ring to give an id.
    EXPECT_EQ(tap.id(), 0u);
    // The WebSocket tap has to bear a null watch in each call too, and in its destructor at the
    // end of the test.
    websocket_tap ws(nullptr, "203.0.113.7", "/chat", fields);
    ws.message(message_direction::in, false, "hi");
    ws.close(close_side::visitor);
}

TEST(InspectorTap, AWebSocketIsCountedWhileOpenAndClosedOnce) {
    auto watch = make_watch();
    {
        // The inner scope makes the destructor run before the ring is read. It comes after an
        // explicit close and must not count the WebSocket down a second time.
        websocket_tap ws(watch.get(), "203.0.113.7", "/chat", fields);
        EXPECT_EQ(watch->websockets.load(), 1u);
        ws.message(message_direction::in, false, "hi");
        ws.message(message_direction::out, true, std::string(5000, 'x'));
        ws.close(close_side::application);
        // The first close decides who ended it, so this one changes neither the side nor the
        // count.
        ws.close(close_side::visitor);
        EXPECT_EQ(watch->websockets.load(), 0u);
    }
    auto kept = watch->ring->websockets(10);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].closed_by, close_side::application);
    const auto record = watch->ring->websocket(kept[0].id);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->messages.size(), 2u);
    // The size keeps the true length of 5000 while the bytes stop at the capture limit, which is
    // how a reader can tell that the message was cut.
    EXPECT_EQ(record->messages[1]->payload.size, 5000u);
    EXPECT_EQ(record->messages[1]->payload.bytes.size(), message_capture_limit);

    {
        websocket_tap ws(watch.get(), "203.0.113.7", "/chat", fields);
    }  // ended without a close: the server ended it
    // Asking for one gives the newest, which is the WebSocket just ended and not the earlier one.
    EXPECT_EQ(watch->ring->websockets(1)[0].closed_by, close_side::server);
    // Zero after two WebSockets and three ways of ending them: each was counted down exactly once.
    EXPECT_EQ(watch->websockets.load(), 0u);
}

}  // namespace
}  // namespace vexor::server::inspector

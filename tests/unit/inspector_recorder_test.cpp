// The inspector's recorders: what an exchange and a WebSocket leave in their ring, bodies cut at
// their capture limits, basic credentials masked.
#include "server/inspector/exchange_recorder.hpp"
#include "server/inspector/websocket_recorder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexor::server::inspector {
namespace {

using namespace std::chrono_literals;

// Each call gives a fresh, empty ring with its own budget, so records of one case cannot push out
// or renumber those of another.
std::shared_ptr<tunnel_ring> make_ring() {
    return std::make_shared<tunnel_ring>("abc", ring_limits{},
                                         std::make_shared<record_budget>(default_memory));
}

// Authorization stands second, and the WebSocket test reads it by that position. The list lives as
// long as the program, so a start can point to it.
const protocol::header_list request_fields{{"Host", "abc.example.com"},
                                           {"Authorization", "Basic YWxpY2U6c2VjcmV0"},
                                           {"X-Trace", "1"}};

// Only a pointer to the fields is stored, so the caller's list must still exist when the recorder
// is built; a temporary would not do. The credentials setting stays at its default, under which
// the first test sees the Authorization value unmasked.
exchange_start start_of(const protocol::header_list& fields, steady_time arrived) {
    exchange_start start;
    start.visitor = "203.0.113.7";
    start.method = "POST";
    start.target = "/hook?x=1";
    start.headers = &fields;
    start.arrived = arrived;
    return start;
}

// The ring is read twice under one id: while the recorder is still at work, and after it has
// finished. The first look already has the whole request head but no status.
TEST(InspectorRecorder, AnExchangeIsSeenInFlightThenWhole) {
    auto ring = make_ring();
    const steady_time t0{};
    exchange_recorder recorder(ring, start_of(request_fields, t0));
    ASSERT_TRUE(recorder.recording());

    const auto in_flight = ring->exchange(recorder.id());
    ASSERT_NE(in_flight, nullptr);
    EXPECT_EQ(in_flight->outcome, exchange_outcome::in_flight);
    EXPECT_FALSE(in_flight->status);
    EXPECT_EQ(in_flight->request->target, "/hook?x=1");
    EXPECT_EQ(in_flight->request->headers, request_fields);  // in order, as received

    recorder.request_body("hello ");
    recorder.request_body("world");
    // The recorded times are distances from the arrival: forwarding at t0 + 2ms gives to_tunnel
    // 2ms, and the last write at t0 + 7ms gives 7ms for both written and duration.
    recorder.forwarded(t0 + 2ms);
    recorder.reply(201, {{"Content-Type", "text/plain"}}, t0 + 5ms);
    recorder.reply_body("made");
    // This ends the recording: from here on recorder.recording() is false, and the ring holds the
    // final state.
    recorder.answered(t0 + 7ms);
    EXPECT_FALSE(recorder.recording());

    const auto done = ring->exchange(in_flight->id);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->request, in_flight->request);  // the head is shared, not copied again
    EXPECT_EQ(done->outcome, exchange_outcome::answered);
    EXPECT_EQ(done->status, 201u);
    EXPECT_EQ(done->request_body.bytes, "hello world");
    EXPECT_EQ(done->response_body.bytes, "made");
    EXPECT_EQ(done->response_headers, (protocol::header_list{{"Content-Type", "text/plain"}}));
    EXPECT_EQ(done->to_tunnel, 2ms);
    EXPECT_EQ(done->reply, 5ms);
    EXPECT_EQ(done->written, 7ms);
    EXPECT_EQ(done->duration, 7ms);
    // The in-flight state seen before stays as it was: records in a ring never change.
    EXPECT_EQ(in_flight->outcome, exchange_outcome::in_flight);
}

// Every recorder lives in its own block, so its destructor has run before the ring is read. The
// ids are copied out because they are needed after that.
TEST(InspectorRecorder, EndingsOtherThanAnAnswer) {
    auto ring = make_ring();
    const steady_time t0{};
    std::uint64_t refused = 0, left = 0, dropped = 0;
    {
        exchange_recorder recorder(ring, start_of(request_fields, t0));
        // The server's own reply needs no separate call to finish: it sets the status, the reason
        // and the duration at once.
        recorder.own_reply(504, "The application did not answer in time.", t0 + 60s);
        refused = recorder.id();
    }
    {
        exchange_recorder recorder(ring, start_of(request_fields, t0));
        recorder.reply(200, {}, t0 + 1ms);
        // The status from the earlier reply is kept, but no written time is set, because the reply
        // never reached its end.
        recorder.abandoned("The visitor left before the reply was written.", t0 + 2ms);
        left = recorder.id();
    }
    {
        exchange_recorder recorder(ring, start_of(request_fields, t0));
        dropped = recorder.id();
    }  // ended without a word: abandoned

    const auto timed_out = ring->exchange(refused);
    EXPECT_EQ(timed_out->outcome, exchange_outcome::server_reply);
    EXPECT_EQ(timed_out->status, 504u);
    EXPECT_EQ(timed_out->reason, "The application did not answer in time.");
    EXPECT_EQ(timed_out->duration, 60s);

    const auto gone = ring->exchange(left);
    EXPECT_EQ(gone->outcome, exchange_outcome::abandoned);
    EXPECT_EQ(gone->status, 200u);  // the application did answer
    EXPECT_FALSE(gone->written);

    EXPECT_EQ(ring->exchange(dropped)->outcome, exchange_outcome::abandoned);
}

TEST(InspectorRecorder, BodiesAreKeptUpToTheirFirst64KiB) {
    const std::size_t limit = body_capture_limit;
    struct sizes {
        std::vector<std::size_t> parts;
    };
    // The sizes lie on both sides of the limit, in one part or several. With limit - 3, 2, 2 and
    // 100, the third part crosses it: one of its bytes is still kept, the other is dropped, and so
    // is the whole last part.
    const std::vector<sizes> cases{
        {{}}, {{1}}, {{limit - 1}}, {{limit}}, {{limit + 1}}, {{limit - 3, 2, 2, 100}},
        {{3 * limit}}, {{limit, 1}}};
    for (const auto& c : cases) {
        auto ring = make_ring();
        exchange_recorder recorder(ring, start_of(request_fields, {}));
        std::string sent;
        for (std::size_t n : c.parts) {
            std::string part(n, '\0');
            // The alphabet runs on across the parts instead of starting again, so a part that is
            // lost, repeated or put in the wrong place usually changes the bytes compared below.
            for (std::size_t i = 0; i < n; ++i) part[i] = static_cast<char>('a' + (sent.size() + i) % 26);
            recorder.request_body(part);
            recorder.reply_body(part);
            sent += part;
        }
        recorder.answered();
        // In a fresh ring the first exchange has id 1.
        const auto done = ring->exchange(1);
        SCOPED_TRACE(sent.size());
        for (const captured_body* body : {&done->request_body, &done->response_body}) {
            // The size counts every byte that passed, also those not kept. A body of exactly the
            // limit is whole; one byte more makes it truncated.
            EXPECT_EQ(body->size, sent.size());
            EXPECT_EQ(body->bytes, sent.substr(0, limit));
            EXPECT_EQ(body->truncated(), sent.size() > limit);
        }
    }
}

TEST(InspectorRecorder, BasicCredentialsAreMaskedWhenTheTunnelHasBasicAuth) {
    struct case_ {
        std::string value;
        std::string recorded;
    };
    // Only the credentials are replaced: the scheme keeps its spelling, though spaces before it
    // are dropped. A lone "Basic" is masked as well, while "Basicx" is another scheme and stays.
    const std::vector<case_> cases{
        {"Basic YWxpY2U6c2VjcmV0", "Basic [masked]"},
        {"basic YWxpY2U6c2VjcmV0", "basic [masked]"},
        {"  BASIC   YWxpY2U6c2VjcmV0", "BASIC [masked]"},
        {"Basic", "Basic [masked]"},
        {"Bearer abc", "Bearer abc"},  // not basic auth's
        {"Basicx abc", "Basicx abc"},
    };
    for (const auto& c : cases) {
        // The odd spelling shows that the field name is matched in any letter case, and the second
        // field carries the same value under a name that must be left alone.
        const protocol::header_list fields{{"aUtHoRiZaTiOn", c.value}, {"X-Other", c.value}};
        auto ring = make_ring();
        exchange_start start = start_of(fields, {});
        start.credentials = basic_credentials::masked;
        exchange_recorder recorder(ring, start);
        const auto head = ring->exchange(recorder.id())->request;
        EXPECT_EQ(head->headers[0].second, c.recorded) << c.value;
        EXPECT_EQ(head->headers[1].second, c.value);  // only Authorization is looked at
        // The flag tells whether something was really replaced, not whether masking was asked for:
        // with "Bearer abc" it stays false.
        EXPECT_EQ(head->credentials_masked, c.recorded != c.value);

        // Without basic auth on the tunnel, the field is the application's business: kept.
        start.credentials = basic_credentials::kept;
        // This second exchange goes into the same ring under its own id, and its start still
        // points to the same fields.
        exchange_recorder plain(ring, start);
        EXPECT_EQ(ring->exchange(plain.id())->request->headers[0].second, c.value);
    }
}

// Callers can make the same calls whether or not recording is on: without a ring they have no
// effect, and the id stays 0.
TEST(InspectorRecorder, ADefaultRecorderRecordsNothing) {
    exchange_recorder off;
    off.request_body("x");
    off.reply(200, {});
    off.answered();
    EXPECT_FALSE(off.recording());
    EXPECT_EQ(off.id(), 0u);

    websocket_recorder socket_off;
    socket_off.message(message_direction::in, message_kind::text, "x");
    socket_off.closed(close_side::visitor);
    EXPECT_FALSE(socket_off.recording());
}

// The message cut works like that of bodies: the size tells the full length, limit + 10, while
// only the first bytes up to the limit are kept.
TEST(InspectorRecorder, AWebSocketKeepsItsMessagesCutAt4KiB) {
    auto ring = make_ring();
    // WebSocket records carry points in time, not distances from a start as exchanges do, so the
    // closing time is compared with t0 + 3s itself.
    const wall_time t0{};
    std::uint64_t id = 0;
    {
        websocket_recorder recorder(ring, "198.51.100.2", "/live", request_fields,
                                    basic_credentials::masked, t0);
        id = recorder.id();
        recorder.message(message_direction::in, message_kind::text, "ping", t0 + 1s);
        recorder.message(message_direction::out, message_kind::binary,
                         std::string(message_capture_limit + 10, '\x01'), t0 + 2s);
        // The socket can be read from the ring while it is open, and until then has no closing
        // time.
        ASSERT_FALSE(ring->websocket(id)->summary.closed);
        recorder.closed(close_side::application, t0 + 3s);
        // A message after the close is ignored, which is why the ring has two messages below and
        // not three.
        recorder.message(message_direction::in, message_kind::text, "late");  // after the end
    }
    const auto socket = ring->websocket(id);
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->summary.request->target, "/live");
    EXPECT_EQ(socket->summary.request->headers[1].second, "Basic [masked]");
    EXPECT_EQ(socket->summary.closed, t0 + 3s);
    EXPECT_EQ(socket->summary.closed_by, close_side::application);
    ASSERT_EQ(socket->messages.size(), 2u);
    EXPECT_EQ(socket->messages[0]->payload.bytes, "ping");
    EXPECT_EQ(socket->messages[0]->direction, message_direction::in);
    EXPECT_EQ(socket->messages[1]->kind, message_kind::binary);
    EXPECT_EQ(socket->messages[1]->payload.size, message_capture_limit + 10);
    EXPECT_EQ(socket->messages[1]->payload.bytes.size(), message_capture_limit);

    // A relay that ends without saying how: the server closed it.
    {
        // The block ends without a call to closed, so it is the destructor that closes the record.
        websocket_recorder recorder(ring, "198.51.100.2", "/other", {}, basic_credentials::kept);
        id = recorder.id();
    }
    EXPECT_EQ(ring->websocket(id)->summary.closed_by, close_side::server);
}

}  // namespace
}  // namespace vexor::server::inspector

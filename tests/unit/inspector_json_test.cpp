// The inspector API's bodies, byte for byte, and the live stream's framing.
#include "server/inspector/api_json.hpp"
#include "server/inspector/event_stream.hpp"

#include <gtest/gtest.h>

namespace vexor::server::inspector {
namespace {

using namespace std::chrono_literals;

// 2026-12-16T07:07:16.123Z
const std::chrono::system_clock::time_point at{1797404836123ms};

// The fixture most tests here start from. The expected strings depend on its sizes: the request
// body has 7 bytes and the response body 9, so changing either one means changing request_bytes,
// response_bytes and the Base64 texts too.
std::shared_ptr<exchange_record> answered_record() {
    auto head = std::make_shared<request_head>();
    head->visitor = "203.0.113.7";
    head->method = "POST";
    // The quotes in the target make the JSON writer escape them; the expected text has a backslash
    // before each one.
    head->target = "/hook?a=\"b\"";
    head->headers = {{"Host", "abc.example.com"}, {"Content-Type", "application/json"}};
    auto record = std::make_shared<exchange_record>();
    record->id = 7;
    record->started = at;
    record->request = head;
    record->request_body.append("{\"x\":1}");
    record->status = 201;
    record->response_headers = {{"Content-Type", "text/html"}};
    record->response_body.append("<b>ok</b>");
    // Times are set in microseconds and printed as milliseconds with three decimals, so 250us
    // becomes 0.250 and 3600us becomes 3.600, trailing zeros included.
    record->to_tunnel = 250us;
    record->reply = 3500us;
    record->written = 3600us;
    record->duration = 3600us;
    record->outcome = exchange_outcome::answered;
    return record;
}

// The records are passed with id 8 before id 7 and are expected in that same order, so this shows
// the output form and not a sorting step.
TEST(InspectorJson, ExchangesInTheListFormNewestFirst) {
    auto done = answered_record();
    auto in_flight = std::make_shared<exchange_record>();
    in_flight->id = 8;
    in_flight->started = at + 1s;
    // The head is shared with the finished record, which is why both entries show the same
    // visitor, method and target.
    in_flight->request = done->request;
    in_flight->replay_of = 7;
    // Values not known yet are written as null and not left out, so each entry has the same
    // members in the same order whether or not the exchange has ended.
    EXPECT_EQ(
        exchange_list_json("abc", {in_flight, done}),
        R"({"tunnel":"abc","exchanges":[)"
        R"({"id":8,"started":"2026-12-16T07:07:17.123Z","visitor":"203.0.113.7","method":"POST",)"
        R"("target":"/hook?a=\"b\"","status":null,"duration_ms":null,"outcome":"in_flight",)"
        R"("reason":null,"request_bytes":0,"response_bytes":0,"replay_of":7},)"
        R"({"id":7,"started":"2026-12-16T07:07:16.123Z","visitor":"203.0.113.7","method":"POST",)"
        R"("target":"/hook?a=\"b\"","status":201,"duration_ms":3.600,"outcome":"answered",)"
        R"("reason":null,"request_bytes":7,"response_bytes":9,"replay_of":null}]})");
    EXPECT_EQ(exchange_list_json("abc", {}), R"({"tunnel":"abc","exchanges":[]})");
}

TEST(InspectorJson, OneExchangeWithItsHeadersBodiesAndTimes) {
    auto record = answered_record();
    // The extra bytes push the total past the capture limit, which turns response_truncated to
    // true while the request body stays uncut.
    record->response_body.append(std::string(body_capture_limit, 'z'));  // cut
    // Shortening the kept bytes to "<b>" gives the short Base64 text "PGI+" below instead of one
    // for the whole captured body. The body still counts as truncated.
    record->response_body.bytes.resize(3);
    const std::string detail = exchange_detail_json(*record);
    const std::string list_form = exchange_summary_json(*record);
    // Both comparisons below cut one character off the list form, which is right only if that
    // character is the closing brace.
    ASSERT_EQ(list_form.back(), '}');
    // The detail is the list form with more members.
    EXPECT_EQ(detail.substr(0, list_form.size() - 1), list_form.substr(0, list_form.size() - 1));
    // The rest starts where the list form had its closing brace, so the first character expected
    // here is the comma that joins the additional members.
    EXPECT_EQ(detail.substr(list_form.size() - 1),
              R"(,"request_headers":[["Host","abc.example.com"],["Content-Type","application/json"]],)"
              R"("response_headers":[["Content-Type","text/html"]],)"
              R"("request_body_b64":"eyJ4IjoxfQ==","response_body_b64":"PGI+",)"
              R"("request_truncated":false,"response_truncated":true,)"
              R"("to_tunnel_ms":0.250,"reply_ms":3.500,"written_ms":3.600})");

    // A reply made by the server itself has the same shape as an answered one, but its reason is a
    // string instead of null.
    record->outcome = exchange_outcome::server_reply;
    record->status = 504;
    record->reason = "The application did not answer in time.";
    const std::string refused = exchange_summary_json(*record);
    EXPECT_NE(refused.find(R"("status":504,)"), std::string::npos);
    EXPECT_NE(refused.find(R"("outcome":"server_reply","reason":"The application did not answer in time.")"),
              std::string::npos);
}

// The same summary is written first while the socket is open, with null for closed and closed_by,
// and then again after both have been set.
TEST(InspectorJson, WebSocketsAndTheirMessages) {
    websocket_summary summary;
    summary.id = 3;
    summary.opened = at;
    auto head = std::make_shared<request_head>();
    head->visitor = "::1";
    head->target = "/live";
    head->headers = {{"Upgrade", "websocket"}};
    summary.request = head;
    // The count is a field of its own and is not taken from a message list: it is already printed
    // as 2 here, where no messages are passed.
    summary.messages_seen = 2;
    EXPECT_EQ(websocket_list_json("abc", {summary}),
              R"({"tunnel":"abc","websockets":[{"id":3,"opened":"2026-12-16T07:07:16.123Z",)"
              R"("closed":null,"closed_by":null,"visitor":"::1","target":"/live","message_count":2}]})");

    summary.closed = at + 2s;
    summary.closed_by = close_side::visitor;
    // Direction and kind are not set on this message, so the expected "in" and "binary":false also
    // pin the defaults of the type.
    auto in = std::make_shared<websocket_message>();
    in->payload.append("hi");
    in->at = at;
    auto out = std::make_shared<websocket_message>();
    out->direction = message_direction::out;
    out->kind = message_kind::binary;
    // The explicit length is needed because the first byte is zero: built from the bare literal,
    // the string would end there and be empty. The two bytes 00 FF encode as "AP8=".
    out->payload.append(std::string("\x00\xff", 2));
    out->at = at + 1s;
    EXPECT_EQ(websocket_detail_json({summary, {in, out}}),
              R"({"id":3,"opened":"2026-12-16T07:07:16.123Z","closed":"2026-12-16T07:07:18.123Z",)"
              R"("closed_by":"visitor","visitor":"::1","target":"/live","message_count":2,)"
              R"("request_headers":[["Upgrade","websocket"]],"messages":[)"
              R"({"direction":"in","binary":false,"size":2,"data_b64":"aGk=","at":"2026-12-16T07:07:16.123Z"},)"
              R"({"direction":"out","binary":true,"size":2,"data_b64":"AP8=","at":"2026-12-16T07:07:17.123Z"}]})");
    // Sent alone, a message has no enclosing socket object, so its JSON begins with the id of the
    // socket; the other members match those in the detail form.
    EXPECT_EQ(message_event_json(3, *in),
              R"({"websocket":3,"direction":"in","binary":false,"size":2,"data_b64":"aGk=",)"
              R"("at":"2026-12-16T07:07:16.123Z"})");
}

TEST(InspectorJson, TheOperatorsTunnelsAndTheSmallAnswers) {
    // The members are filled by position, so the order matters: 12 requests, 300 bytes in, 4000
    // bytes out, 1 in flight, 2 WebSockets. The values all differ, so a swapped pair would show.
    tunnel_summary tunnel{"abc", at, "198.51.100.4", 12, 300, 4000, 1, 2};
    EXPECT_EQ(tunnel_list_json({tunnel}),
              R"({"tunnels":[{"name":"abc","connected_since":"2026-12-16T07:07:16.123Z",)"
              R"("client_address":"198.51.100.4","requests":12,"bytes_in":300,"bytes_out":4000,)"
              R"("in_flight":1,"websockets":2}]})");
    EXPECT_EQ(tunnel_list_json({}), R"({"tunnels":[]})");
    EXPECT_EQ(session_json({access::tunnel_owner, "abc"}), R"({"tunnel":"abc","admin":false})");
    // An operator belongs to no tunnel, and the empty name becomes null instead of an empty
    // string.
    EXPECT_EQ(session_json({access::operator_view, ""}), R"({"tunnel":null,"admin":true})");
    EXPECT_EQ(id_json(42), R"({"id":42})");
    // The expected text is a raw string, so its \" and \n are two characters each: the quotes and
    // the line break of the input must come out escaped.
    EXPECT_EQ(error_json("No \"such\" record.\n"), R"({"error":"No \"such\" record.\n"})");
}

TEST(InspectorJson, TheLiveStreamFramesOneEventPerRecordAndMarksALag) {
    const auto record = answered_record();
    subscription::batch batch;
    batch.events.emplace_back(std::shared_ptr<const exchange_record>(record));
    websocket_summary summary;
    summary.id = 3;
    summary.request = record->request;
    batch.events.emplace_back(summary);
    auto message = std::make_shared<websocket_message>();
    // A raw line break would split the data line and damage the framing of the event.
    message->payload.append("line one\nline two");  // in Base64: still one data line
    batch.events.emplace_back(message_event{3, message});
    // The lag is a flag of the batch, not an entry in its events, and comes out as one more event
    // after them with an empty object as data.
    batch.lagged = true;
    const std::string text = batch_text(batch);
    EXPECT_EQ(text, "event: exchange\ndata: " + exchange_summary_json(*record) + "\n\n" +
                        "event: websocket\ndata: " + websocket_summary_json(summary) + "\n\n" +
                        "event: message\ndata: " + message_event_json(3, *message) + "\n\n" +
                        "event: lagged\ndata: {}\n\n");
    // Each of the four events takes three line breaks: one after the event line and two after the
    // data line. A thirteenth would mean that a payload had leaked one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4 * 3);
}

}  // namespace
}  // namespace vexor::server::inspector

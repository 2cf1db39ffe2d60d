// Replays: what an edit may change, what it is refused for, and the request that goes again.
#include "server/inspector/replay_request.hpp"

#include <gtest/gtest.h>

namespace vexor::server::inspector {
namespace {

// Builds the POST exchange that the tests replay. Its id is fixed at 5, which a plan has to hand
// back as replay_of. The body goes in through append, which keeps a limited number of bytes, so
// passing body_capture_limit + 1 bytes gives a record whose body counts as cut.
exchange_record recorded(std::string body, bool masked = false) {
    auto head = std::make_shared<request_head>();
    head->method = "POST";
    head->target = "/hook";
    head->headers = {{"Host", "abc.example.com"}, {"Authorization", "Basic [masked]"},
                     {"Content-Type", "text/plain"}};
    // The Authorization field reads the same either way, so it is this flag and not the masked
    // text that makes a replay leave the field out.
    head->credentials_masked = masked;
    exchange_record record;
    record.id = 5;
    record.request = head;
    record.request_body.append(body);
    return record;
}

TEST(InspectorReplay, AsRecorded) {
    // No text, blanks and an empty object all stand for "no edits", so the plan must equal the
    // record in each field.
    for (const std::string_view json : {"", "  ", "{}"}) {
        auto edits = parse_replay_edits(json, 1000);
        ASSERT_TRUE(edits) << json;
        auto plan = plan_replay(recorded("hello"), std::move(*edits));
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->method, "POST");
        EXPECT_EQ(plan->target, "/hook");
        // The head does not depend on the body argument, so a second record with an empty body
        // serves as the expected value.
        EXPECT_EQ(plan->headers, recorded("").request->headers);
        EXPECT_EQ(plan->body, "hello");
        EXPECT_EQ(plan->replay_of, 5u);
    }
    // Credentials the tunnel's basic auth took were never passed on: a replay leaves them out.
    auto plan = plan_replay(recorded("", true), {});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->headers, (protocol::header_list{{"Host", "abc.example.com"},
                                                    {"Content-Type", "text/plain"}}));
}

TEST(InspectorReplay, Edited) {
    // An edited header list replaces the recorded one whole: Host, Authorization and Content-Type
    // are gone from the plan. Two names that differ only in case both stay, in the order given.
    auto edits = parse_replay_edits(
        R"({"method":"PUT","target":"/other?x=1","headers":[["X-A","1"],["x-a","2"]],"body_b64":"aGk="})",
        1000);
    ASSERT_TRUE(edits);
    auto plan = plan_replay(recorded("hello"), std::move(*edits));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->method, "PUT");
    EXPECT_EQ(plan->target, "/other?x=1");
    EXPECT_EQ(plan->headers, (protocol::header_list{{"X-A", "1"}, {"x-a", "2"}}));
    // The body arrives in the plan already decoded from Base64.
    EXPECT_EQ(plan->body, "hi");

    // An empty body and no headers are edits too.
    edits = parse_replay_edits(R"({"headers":[],"body_b64":""})", 1000);
    ASSERT_TRUE(edits);
    plan = plan_replay(recorded("hello"), std::move(*edits));
    ASSERT_TRUE(plan);
    // A member that is present but empty replaces the recorded value, while an absent one keeps
    // it, as the empty object does in the test before. The parser therefore has to keep "empty"
    // and "not given" apart.
    EXPECT_TRUE(plan->headers.empty());
    EXPECT_EQ(plan->body, "");
}

TEST(InspectorReplay, BadEditsAreRefusedWithTheirReason) {
    struct case_ {
        std::string json;
        std::string reason;
    };
    // Each row pairs one faulty text with the exact message it must give. Faults of type, form,
    // size, repetition and unknown names each have their own wording.
    const std::vector<case_> cases{
        {"[]", "The body must be a JSON object."},
        {"{", "The body must be a JSON object."},
        {R"({"method":"GE T"})", "method is not an HTTP token."},
        {R"({"method":7})", "method must be a string."},
        {R"({"target":"http://elsewhere/"})", "target must be a path that begins with / in visible ASCII."},
        {R"({"target":"/a b"})", "target must be a path that begins with / in visible ASCII."},
        {R"({"target":"/" + std::string(max_replay_target, 'a')})", ""},  // replaced below
        {R"({"headers":{"a":"b"}})", "headers must be an array of [name, value] pairs."},
        {R"({"headers":[["a"]]})", "headers must be an array of [name, value] pairs."},
        {R"({"headers":[["a","b","c"]]})", "headers must be an array of [name, value] pairs."},
        {R"({"headers":[["a b","c"]]})", "A header name is not an HTTP token."},
        {R"({"headers":[["a","x\r\nInjected: 1"]]})", "A header value holds CR, LF or NUL."},
        {R"({"body_b64":"aGk"})", "body_b64 is not valid Base64."},
        {R"({"body_b64":"AAAAAAAA"})", "body_b64 is larger than the server relays."},
        {R"({"method":"GET","method":"PUT"})", "method is given twice."},
        {R"({"path":"/x"})", "Unknown member path: a replay may change method, target, headers and body_b64."},
    };
    // Taken by value because the table is const and one row is filled in below.
    for (auto c : cases) {
        // An empty reason marks the row whose target is too long to write out. A slash and
        // max_replay_target letters make one character more than the limit.
        if (c.reason.empty()) {
            c.json = R"({"target":"/)" + std::string(max_replay_target, 'a') + R"("})";
            c.reason = "target must be a path that begins with / in visible ASCII.";
        }
        // The limit of 5 bytes is what makes the row of eight Base64 characters too large: they
        // stand for 6 bytes.
        const auto edits = parse_replay_edits(c.json, 5);
        ASSERT_FALSE(edits) << c.json;
        EXPECT_EQ(edits.error().message, c.reason) << c.json;
    }

    std::string many = R"({"headers":[)";
    // Running up to and including max_replay_fields gives one pair more than is allowed. The
    // std::string is needed because two plain literals cannot be joined with +.
    for (std::size_t i = 0; i <= max_replay_fields; ++i) many += (i ? "," : "") + std::string(R"(["a","b"])");
    many += "]}";
    const auto edits = parse_replay_edits(many, 5);
    ASSERT_FALSE(edits);
    EXPECT_EQ(edits.error().message, "The headers are too many or too large.");
}

TEST(InspectorReplay, ACutBodyCanOnlyBeReplayedWithABodyOfItsOwn) {
    // One byte past the capture limit is enough for the record to count as cut.
    const exchange_record cut = recorded(std::string(body_capture_limit + 1, 'b'));
    const auto refused = plan_replay(cut, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "The recorded body was cut at 64 KiB: send body_b64 to replay it.");
    replay_edits edits;
    edits.body = "short";
    // The same record is accepted once the edit brings a body, since the cut bytes are then not
    // needed.
    const auto plan = plan_replay(cut, edits);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->body, "short");
}

}  // namespace
}  // namespace vexor::server::inspector

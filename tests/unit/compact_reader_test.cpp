// The compact reader: it reads every text our writer writes, as the full parser reads it, and
// leaves every other text near that layout to the parser.
#include "protocol/base64.hpp"
#include "protocol/compact_reader.hpp"
#include "protocol/message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

namespace protocol = vexor::protocol;
using namespace std::literals;
using protocol::Message;
using protocol::detail::decode_parsed;
using protocol::detail::read_compact;
using protocol::detail::taken_body;

std::string shown(std::string_view text) { return testing::PrintToString(std::string(text)); }

// What the parser alone makes of `text`, and what the public decoder makes of it: the same.
void expect_decoded_as_parsed(std::string_view text) {
    const auto parsed = decode_parsed(text);
    const auto decoded = protocol::decode_message(text);
    ASSERT_EQ(decoded.has_value(), parsed.has_value()) << shown(text);
    if (parsed) {
        EXPECT_EQ(*decoded, *parsed) << shown(text);
    } else {
        EXPECT_EQ(decoded.error(), parsed.error()) << shown(text);
    }
}

TEST(CompactReader, ReadsEveryTextTheWriterWritesAsTheParserDoes) {
    const Message messages[] = {
        protocol::ClientHello{"5b0e2a4c-7d1f-4e8a-9c3b-2f6d8e1a0b7c", 3000},
        protocol::ClientHello{"", 0},
        protocol::ClientHello{"t", 65535},
        protocol::ServerHello{"https://abc.example.dev"},
        protocol::ProxyRequest{"1", "GET", "/a?b=\"c\"&d=\\", {{"accept", "*/*"}, {"a", "1"}, {"a", "2"}}, ""},
        protocol::ProxyRequest{"", "", "", {{"", ""}}, "aGk="},
        protocol::ProxyResponse{"r1", 200, {{"etag", "\"64-18c\""}, {"x", "\t\x01\x1f\x7f"}}, "AAEC"},
        protocol::ProxyResponse{"r2", 0, {}, ""},
        protocol::Ping{},
        protocol::Pong{},
        protocol::WebSocketUpgrade{"w1", "/ws", "a=1", {{"upgrade", "websocket"}}},
        protocol::WebSocketMessage{"w1", "aGk=", false},
        protocol::WebSocketMessage{"w1", "", true},
        protocol::WebSocketClose{"w1"},
        protocol::Error{std::string("caf\xc3\xa9 \xf0\x9f\x9a\x80 \xe2\x80\xa8 \\ \" \b\f\n\r\t \0 /"sv)},
    };
    for (const Message& message : messages) {
        const std::string text = protocol::encode_message(message);
        const auto read = read_compact(text, nullptr);
        ASSERT_TRUE(read.has_value()) << shown(text);
        EXPECT_EQ(*read, message) << shown(text);
        EXPECT_EQ(*read, decode_parsed(text).value()) << shown(text);
    }
}

// Escapes the writer never writes, but which stand for one ASCII byte in any JSON spelling.
TEST(CompactReader, ReadsEscapesOfAsciiInEveryForm) {
    const struct {
        std::string_view escaped;
        std::string_view value;
    } cases[] = {
        {R"(\/)", "/"},
        {R"(\u0041\u004a\u004A)", "AJJ"},
        {R"(\u0000)", std::string_view("\0", 1)},
        {R"(\u007f\u007F)", "\x7f\x7f"},
        {R"(\u0022\u005c\u005C)", "\"\\\\"},
        {R"(a\nb\u000a)", "a\nb\n"},
    };
    for (const auto& c : cases) {
        const std::string text = R"({"type":"error","message":")" + std::string(c.escaped) + "\"}";
        const auto read = read_compact(text, nullptr);
        ASSERT_TRUE(read.has_value()) << shown(text);
        EXPECT_EQ(*read, Message(protocol::Error{std::string(c.value)})) << shown(text);
        EXPECT_EQ(*read, decode_parsed(text).value()) << shown(text);
    }
}

// Texts one step from the writer's layout, valid JSON or not: none is the compact reader's, and
// the decoder gives for each what the parser gives.
TEST(CompactReader, LeavesEveryOtherTextToTheParser) {
    const std::string response = R"({"type":"proxy_response","request_id":"r","status":200,"headers":[["a","b"]],"body_b64":"QUJD"})";
    const auto changed = [&](std::string_view from, std::string_view to) {
        std::string text = response;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::string cases[] = {
        // Whitespace anywhere, before, inside or after.
        " " + response, response + "\n", response + " ", changed(",\"status\"", ", \"status\""),
        changed("\":200", "\": 200"), changed("[[", "[ ["),
        // Members in another order, one missing, twice, under an escaped name, or one more.
        changed(R"("request_id":"r","status":200)", R"("status":200,"request_id":"r")"),
        changed(R"(,"status":200)", ""), changed(R"("status":200)", R"("status":200,"status":200)"),
        changed(R"("status")", R"("st\u0061tus")"), changed(R"({"type")", R"({"x":1,"type")"),
        changed(R"("})", R"(","x":1})"),
        R"({"\u0074ype":"ping"})", R"({"type":"p\u0069ng"})", R"({"type":"Ping"})",
        R"({"type":"unknown"})", R"({"type":"ping","x":1})", R"(["ping"])",
        // Numbers as the parser reads them, or refuses them.
        changed("200", "-0"), changed("200", "0200"), changed("200", "00"), changed("200", "200.0"),
        changed("200", "2e2"), changed("200", "65536"), changed("200", "200000"),
        changed("200", "\"200\""), changed("200", "-1"), changed("200", "true"),
        R"({"type":"websocket_message","ws_id":"w","message_b64":"","is_binary":1})",
        R"({"type":"websocket_message","ws_id":"w","message_b64":"","is_binary":True})",
        // Strings: escapes beyond ASCII, broken escapes, raw control bytes, bad UTF-8.
        changed(R"("b")", R"("\u00e9")"), changed(R"("b")", R"("\ud83d\ude80")"),
        changed(R"("b")", R"("\ud800")"), changed(R"("b")", R"("\u0080")"),
        changed(R"("b")", R"("\x")"), changed(R"("b")", R"("\u00G1")"), changed(R"("b")", R"("\u00")"),
        changed(R"("b")", "\"\x01\""), changed(R"("b")", "\"\n\""), changed(R"("b")", "\"\xc3\""),
        changed(R"("b")", "\"\xc0\xaf\""), changed(R"("b")", "\"\xed\xa0\x80\""),
        changed(R"("b")", "\"\xf4\x90\x80\x80\""), changed(R"("b")", "null"),
        // Header lists of another shape.
        changed(R"([["a","b"]])", R"([["a"]])"), changed(R"([["a","b"]])", R"([["a","b","c"]])"),
        changed(R"([["a","b"]])", R"([["a","b"],])"), changed(R"([["a","b"]])", R"({"a":"b"})"),
        changed(R"([["a","b"]])", R"([[]])"), changed(R"([["a","b"]])", R"(["a","b"])"),
        // Text after the message, or the message cut short.
        response + "x", response + "}", response + std::string(1, '\0'),
        response.substr(0, response.size() - 1), response.substr(0, 40),
        changed(R"("QUJD"})", R"("QUJD")"),
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(read_compact(text, nullptr).has_value()) << shown(text);
        taken_body body;
        EXPECT_FALSE(read_compact(text, &body).has_value()) << shown(text);
        expect_decoded_as_parsed(text);
    }
}

// With the body taken, the reader does not look at it: it hands on what lies between the body's
// quotation marks, for the caller's Base64 decoding to judge.
TEST(CompactReader, TakesARelayedBodyUnread) {
    const std::string head = R"({"type":"proxy_request","request_id":"r","method":"GET","path":"/","headers":[],"body_b64":")";
    const struct {
        std::string_view body;  // as it stands in the text
        bool read_whole;        // whether the reader also reads the text with the body read
    } cases[] = {
        {"QUJD", true},
        {"", true},
        {R"(QU\u004aD)", true},
        {R"(QU"JD)", false},
        {R"(QU\)", false},
        {"QU\xc3JD", false},
    };
    for (const auto& c : cases) {
        const std::string text = head + std::string(c.body) + "\"}";
        taken_body body;
        const auto taken = read_compact(text, &body);
        ASSERT_TRUE(taken.has_value()) << shown(text);
        EXPECT_TRUE(body.taken);
        EXPECT_EQ(body.text, c.body);
        EXPECT_EQ(body.text.data(), text.data() + head.size());
        EXPECT_EQ(std::get<protocol::ProxyRequest>(*taken).body_b64, "");
        EXPECT_EQ(read_compact(text, nullptr).has_value(), c.read_whole) << shown(text);
        // Where the body is Base64, the text is the message the parser reads.
        if (protocol::base64_decode(c.body)) {
            auto expected = std::get<protocol::ProxyRequest>(*taken);
            expected.body_b64 = c.body;
            EXPECT_EQ(decode_parsed(text).value(), Message(expected));
        }
        expect_decoded_as_parsed(text);
    }
}

}  // namespace

// Tunnel messages: exact written text, every reading rule, and the direct Base64 encoders.
#include "protocol/base64.hpp"
#include "protocol/error.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/message.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace protocol = vexor::protocol;
using protocol::decode_message;
using protocol::encode_message;
using protocol::Message;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
    return bytes;
}

std::string nested(std::string_view open, std::string_view close, std::size_t levels,
                   std::string_view inner) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
}

// --- Writing -----------------------------------------------------------------------------------

TEST(EncodeMessage, WritesEachVariantExactly) {
    const struct {
        Message message;
        std::string_view text;
    } cases[] = {
        {protocol::ClientHello{"tok-1", 3000},
         R"({"type":"client_hello","token":"tok-1","local_port":3000})"},
        {protocol::ClientHello{"", 0}, R"({"type":"client_hello","token":"","local_port":0})"},
        {protocol::ClientHello{"t", 65535}, R"({"type":"client_hello","token":"t","local_port":65535})"},
        {protocol::ServerHello{"https://abc.example.dev"},
         R"({"type":"server_hello","public_url":"https://abc.example.dev"})"},
        {protocol::ProxyRequest{"r1", "GET", "/", {{"accept", "*/*"}}, ""},
         R"({"type":"proxy_request","request_id":"r1","method":"GET","path":"/","headers":[["accept","*/*"]],"body_b64":""})"},
        {protocol::ProxyResponse{"r1", 200, {{"content-type", "text/plain"}}, "aGk="},
         R"({"type":"proxy_response","request_id":"r1","status":200,"headers":[["content-type","text/plain"]],"body_b64":"aGk="})"},
        {protocol::ProxyResponse{"r2", 204, {}, ""},
         R"({"type":"proxy_response","request_id":"r2","status":204,"headers":[],"body_b64":""})"},
        {protocol::Ping{}, R"({"type":"ping"})"},
        {protocol::Pong{}, R"({"type":"pong"})"},
        {protocol::WebSocketUpgrade{"w1", "/ws", "", {{"upgrade", "websocket"}}},
         R"({"type":"websocket_upgrade","ws_id":"w1","path":"/ws","query":"","headers":[["upgrade","websocket"]]})"},
        {protocol::WebSocketMessage{"w1", "aGk=", false},
         R"({"type":"websocket_message","ws_id":"w1","message_b64":"aGk=","is_binary":false})"},
        {protocol::WebSocketMessage{"w1", "AA==", true},
         R"({"type":"websocket_message","ws_id":"w1","message_b64":"AA==","is_binary":true})"},
        {protocol::WebSocketClose{"w1"}, R"({"type":"websocket_close","ws_id":"w1"})"},
        {protocol::Error{"already active"}, R"({"type":"error","message":"already active"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_message(c.message), c.text);
        // Every written text reads back as the value it came from.
        auto decoded = decode_message(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(*decoded, c.message) << c.text;
    }
}

TEST(EncodeMessage, EscapesOnlyQuoteBackslashAndControlCharacters) {
    const struct {
        std::string_view value;
        std::string_view json;
    } cases[] = {
        {"plain", R"("plain")"},
        {"a\nb", R"("a\nb")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string_view("\0", 1), R"("\u0000")"},
        {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
        {"a/b", R"("a/b")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xf0\x9f\x9a\x80", "\"\xf0\x9f\x9a\x80\""},
        {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
    };
    for (const auto& c : cases) {
        const protocol::Error message{std::string(c.value)};
        const std::string expected = R"({"type":"error","message":)" + std::string(c.json) + "}";
        EXPECT_EQ(encode_message(message), expected);
        auto decoded = decode_message(expected);
        ASSERT_TRUE(decoded.has_value()) << expected;
        EXPECT_EQ(*decoded, Message(message)) << expected;
    }
}

// Long strings are scanned many bytes at a time: a byte must be judged alike wherever it falls
// relative to those blocks (16 to 128 bytes) and to the 4 KiB slices the writer copies.
TEST(EncodeMessage, EscapesAByteAlikeAtEveryPositionOfALongString) {
    // Byte by byte, written out case by case.
    const auto reference = [](std::string_view text) {
        std::string json = "\"";
        for (unsigned char c : text) {
            switch (c) {
                case '"': json += "\\\""; break;
                case '\\': json += "\\\\"; break;
                case '\b': json += "\\b"; break;
                case '\t': json += "\\t"; break;
                case '\n': json += "\\n"; break;
                case '\f': json += "\\f"; break;
                case '\r': json += "\\r"; break;
                default:
                    if (c < 0x20) {
                        json += "\\u00";
                        json += "0123456789abcdef"[c >> 4];
                        json += "0123456789abcdef"[c & 0xf];
                    } else {
                        json += static_cast<char>(c);
                    }
            }
        }
        return json + "\"";
    };
    const char bytes[] = {'"', '\\', '\n', '\t', '\x01', '\x1f', ' ', '\x7f', '\x80', '\xff'};
    const auto check = [&](std::size_t size, std::size_t pos, char c) {
        std::string text(size, 'x');
        text[pos] = c;
        const std::string expected = reference(text);
        std::string json;
        protocol::append_json_string(json, text);
        ASSERT_EQ(json, expected) << "size " << size << ", byte " << int(c) << " at " << pos;
        EXPECT_EQ(protocol::json_string_size(text), expected.size());
        EXPECT_EQ(encode_message(protocol::Error{text}), R"({"type":"error","message":)" + expected + "}");
    };
    for (std::size_t size : {15, 16, 17, 63, 64, 65, 127, 128, 129, 255, 256, 257})
        for (std::size_t pos = 0; pos < size; ++pos)
            for (char c : bytes) check(size, pos, c);
    constexpr std::size_t slice = 4 * 1024;
    for (std::size_t pos : {slice - 1, slice, slice + 1, 2 * slice + 100})
        for (char c : bytes) check(3 * slice, pos, c);
}

TEST(EncodeMessage, HeaderListsKeepOrderAndDuplicates) {
    const protocol::header_list headers = {
        {"set-cookie", "x"}, {"set-cookie", "y"}, {"a", ""}, {"", "b"}, {"x-q", "\"\\\n"}};
    const Message cases[] = {
        protocol::ProxyRequest{"r", "POST", "/p?q=1", headers, "AA=="},
        protocol::ProxyResponse{"r", 500, headers, ""},
        protocol::WebSocketUpgrade{"w", "/", "a=b", headers},
    };
    for (const auto& message : cases) {
        const std::string text = encode_message(message);
        EXPECT_NE(text.find(R"([["set-cookie","x"],["set-cookie","y"],["a",""],["","b"],["x-q","\"\\\n"]])"),
                  std::string::npos)
            << text;
        auto decoded = decode_message(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(*decoded, message);
    }
}

TEST(EncodeMessage, DirectBodyEncodersMatchEncodeMessage) {
    std::string all_bytes;
    for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
    const std::string bodies[] = {"", "h", "hi", "hi!", all_bytes, random_bytes((1 << 20) + 1, 3)};
    const protocol::header_list header_cases[] = {{}, {{"content-type", "text/plain"}, {"x", "a\"b\tc"}}};
    for (const auto& body : bodies) {
        for (const auto& headers : header_cases) {
            for (std::uint16_t status : {std::uint16_t{0}, std::uint16_t{200}, std::uint16_t{65535}}) {
                EXPECT_EQ(protocol::encode_proxy_response("r\n1", status, headers, body),
                          encode_message(protocol::ProxyResponse{"r\n1", status, headers,
                                                                 protocol::base64_encode(body)}))
                    << "body size " << body.size();
            }
        }
        for (bool is_binary : {false, true}) {
            EXPECT_EQ(protocol::encode_websocket_message("w\"1", body, is_binary),
                      encode_message(protocol::WebSocketMessage{"w\"1", protocol::base64_encode(body),
                                                                is_binary}))
                << "body size " << body.size();
        }
    }
}

// --- Reading -----------------------------------------------------------------------------------

TEST(DecodeMessage, AcceptsAnyMemberOrderExtraMembersAndSurroundingWhitespace) {
    const struct {
        std::string_view text;
        Message expected;
    } cases[] = {
        {R"({"ws_id":"w1","type":"websocket_close"})", protocol::WebSocketClose{"w1"}},
        {R"({"type":"websocket_close","ws_id":"w1","extra":{"a":[1,2]}})", protocol::WebSocketClose{"w1"}},
        {R"({"type":"ping","id":7})", protocol::Ping{}},
        {R"({"id":null,"type":"pong","ws_id":5,"ws_id":6})", protocol::Pong{}},
        {"{\"type\":\"ping\"}\n", protocol::Ping{}},
        {" \t\r\n{ \"type\" : \"ping\" } \t\r\n", protocol::Ping{}},
        // Members that belong to other variants are ignored, even repeated and ill-typed.
        {R"({"type":"error","message":"m","status":"x","status":[],"headers":7})", protocol::Error{"m"}},
        {R"({"is_binary":true,"message_b64":"","ws_id":"w","type":"websocket_message"})",
         protocol::WebSocketMessage{"w", "", true}},
        {R"({"type":"proxy_response","status":200,"request_id":"r1","headers":[],"body_b64":""})",
         protocol::ProxyResponse{"r1", 200, {}, ""}},
        // Keys and values are compared after their escapes are decoded.
        {R"({"\u0074ype":"p\u0069ng"})", protocol::Ping{}},
        {R"({"type":"websocket_close","ws\u005fid":"w\/1"})", protocol::WebSocketClose{"w/1"}},
        {R"({"type":"error","message":"\u00e9\ud83d\ude80"})",
         protocol::Error{"\xc3\xa9\xf0\x9f\x9a\x80"}},
        {R"({"type":"client_hello","token":"t","local_port":0})", protocol::ClientHello{"t", 0}},
        {R"({"type":"client_hello","token":"t","local_port":65535})", protocol::ClientHello{"t", 65535}},
        {R"({"type":"client_hello","x":-0,"token":"t","local_port":0})", protocol::ClientHello{"t", 0}},
        {R"({"type":"client_hello","token":"t","local_port" : 0 , "y":[-0]})", protocol::ClientHello{"t", 0}},
        {R"({"type":"client_hello","a":"\\\"]},-0","b":[{"c":"]}"},-0],"token":"t","local_port":0})",
         protocol::ClientHello{"t", 0}},
        // The positional form: the tag, then exactly the fields in written order.
        {R"(["ping"])", protocol::Ping{}},
        {R"( ["websocket_close","w1"] )", protocol::WebSocketClose{"w1"}},
        {R"(["client_hello","tok",3000])", protocol::ClientHello{"tok", 3000}},
        {R"(["client_hello","tok",0])", protocol::ClientHello{"tok", 0}},
        {R"(["proxy_request","r","GET","/",[["a","1"],["a","2"]],"aGk="])",
         protocol::ProxyRequest{"r", "GET", "/", {{"a", "1"}, {"a", "2"}}, "aGk="}},
        {R"(["websocket_message","w","",true])", protocol::WebSocketMessage{"w", "", true}},
    };
    for (const auto& c : cases) {
        auto decoded = decode_message(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().message();
        EXPECT_EQ(*decoded, c.expected) << c.text;
    }
}

TEST(DecodeMessage, RejectsTextsThatBreakAReadingRule) {
    constexpr auto json = protocol::error::invalid_json;
    constexpr auto rule = protocol::error::invalid_message;
    const struct {
        std::string_view text;
        protocol::error expected;
    } cases[] = {
        // Not exactly one JSON value.
        {"", json},
        {" ", json},
        {"{\"type\":\"ping\"}x", json},
        {"{\"type\":\"ping\"}\v", json},
        {"{\"type\":\"ping\"}\f", json},
        {std::string_view("{\"type\":\"ping\"}\0", 16), json},
        {"{\"type\":\"ping\"}{\"type\":\"ping\"}", json},
        {"{\"type\":\"ping\"},", json},
        {"\xef\xbb\xbf{\"type\":\"ping\"}", json},
        {"{\"type\":\"ping\",}", json},
        {"{'type':'ping'}", json},
        {"{\"type\":\"ping\"", json},
        {"{\"type\":\"error\",\"message\":\"a\nb\"}", json},
        {"{\"type\":\"error\",\"message\":\"\xc3\"}", json},
        {"{\"type\":\"error\",\"message\":\"\\ud800\"}", json},
        {"{\"type\":\"error\",\"message\":\"\\x\"}", json},
        {"{\"type\":\"ping\",\"n\":01}", json},
        {"{\"type\":\"ping\",\"n\":NaN}", json},
        // Not an object, or an object without exactly one known string tag.
        {"\"ping\"", rule},
        {"null", rule},
        {"7", rule},
        {"{}", rule},
        {R"({"id":1})", rule},
        {R"({"type":"Ping"})", rule},
        {R"({"type":"PING"})", rule},
        {R"({"type":"web_socket_close","ws_id":"w1"})", rule},
        {R"({"type":"ping "})", rule},
        {R"({"type":"unknown"})", rule},
        {R"({"type":null})", rule},
        {R"({"type":4})", rule},
        {R"({"type":["ping"]})", rule},
        {R"({"type":"ping","type":"ping"})", rule},
        {R"({"type":"ping","\u0074ype":"pong"})", rule},
        // Missing or repeated fields.
        {R"({"type":"websocket_close"})", rule},
        {R"({"type":"websocket_close","ws_id":"w1","ws_id":"w1"})", rule},
        {R"({"type":"websocket_close","ws_id":"w1","ws\u005fid":"w2"})", rule},
        {R"({"type":"websocket_close","WS_ID":"w1"})", rule},
        {R"({"type":"proxy_request","request_id":"r1","method":"GET","path":"/","headers":[]})", rule},
        {R"({"type":"proxy_request","request_id":"r1","method":"GET","path":"/","headers":[],"body_b64":null})", rule},
        {R"({"type":"client_hello","token":"t"})", rule},
        {R"({"type":"client_hello","local_port":1})", rule},
        // Field types.
        {R"({"type":"error","message":null})", rule},
        {R"({"type":"error","message":1})", rule},
        {R"({"type":"error","message":true})", rule},
        {R"({"type":"error","message":["m"]})", rule},
        {R"({"type":"error","message":{"m":"m"}})", rule},
        {R"({"type":"proxy_response","request_id":"r","status":"200","headers":[],"body_b64":""})", rule},
        {R"({"type":"proxy_response","request_id":"r","status":200.0,"headers":[],"body_b64":""})", rule},
        {R"({"type":"proxy_response","request_id":"r","status":2e2,"headers":[],"body_b64":""})", rule},
        {R"({"type":"proxy_response","request_id":"r","status":2E2,"headers":[],"body_b64":""})", rule},
        {R"({"type":"proxy_response","request_id":"r","status":65536,"headers":[],"body_b64":""})", rule},
        {R"({"type":"proxy_response","request_id":"r","status":-1,"headers":[],"body_b64":""})", rule},
        {R"({"type":"proxy_response","request_id":"r","status":-0,"headers":[],"body_b64":""})", rule},
        {R"({"type":"proxy_response","request_id":"r","status":-0.0,"headers":[],"body_b64":""})", rule},
        {R"({"type":"proxy_response","request_id":"r","status":18446744073709551615,"headers":[],"body_b64":""})", rule},
        {R"({"type":"proxy_response","request_id":"r","status":true,"headers":[],"body_b64":""})", rule},
        {R"({"type":"proxy_response","request_id":"r","status":null,"headers":[],"body_b64":""})", rule},
        {R"({"x":"0","local_port" :-0,"type":"client_hello","token":"t"})", rule},
        {R"({"a":"\\\"]},0","b":[{"c":"]}"},0],"type":"client_hello","token":"t","local_port":-0})", rule},
        {R"({"type":"websocket_message","ws_id":"w","message_b64":"","is_binary":1})", rule},
        {R"({"type":"websocket_message","ws_id":"w","message_b64":"","is_binary":0})", rule},
        {R"({"type":"websocket_message","ws_id":"w","message_b64":"","is_binary":"true"})", rule},
        {R"({"type":"websocket_message","ws_id":"w","message_b64":"","is_binary":null})", rule},
        {R"({"type":"websocket_upgrade","ws_id":"w","path":"/","query":"","headers":{"accept":"*/*"}})", rule},
        {R"({"type":"websocket_upgrade","ws_id":"w","path":"/","query":"","headers":[["accept"]]})", rule},
        {R"({"type":"websocket_upgrade","ws_id":"w","path":"/","query":"","headers":[["a","b","c"]]})", rule},
        {R"({"type":"websocket_upgrade","ws_id":"w","path":"/","query":"","headers":[[]]})", rule},
        {R"({"type":"websocket_upgrade","ws_id":"w","path":"/","query":"","headers":[["a",1]]})", rule},
        {R"({"type":"websocket_upgrade","ws_id":"w","path":"/","query":"","headers":[[null,"b"]]})", rule},
        {R"({"type":"websocket_upgrade","ws_id":"w","path":"/","query":"","headers":["a","b"]})", rule},
        {R"({"type":"websocket_upgrade","ws_id":"w","path":"/","query":"","headers":[["a","b"],"c"]})", rule},
        {R"({"type":"websocket_upgrade","ws_id":"w","path":"/","query":"","headers":[{"a":"b"}]})", rule},
        {R"({"type":"websocket_upgrade","ws_id":"w","path":"/","query":"","headers":null})", rule},
        // The positional form takes exactly the variant's fields, correctly typed.
        {R"([])", rule},
        {R"([1])", rule},
        {R"(["Ping"])", rule},
        {R"(["ping",1])", rule},
        {R"(["websocket_close"])", rule},
        {R"(["websocket_close","w1","w2"])", rule},
        {R"(["client_hello",3000,"tok"])", rule},
        {R"(["client_hello","tok",-0])", rule},
        {R"(["client_hello","tok",-1])", rule},
        {R"(["proxy_request","r","GET","/",[],"","extra"])", rule},
        {R"([["ping"]])", rule},
    };
    for (const auto& c : cases) {
        auto decoded = decode_message(c.text);
        ASSERT_FALSE(decoded.has_value()) << testing::PrintToString(std::string(c.text));
        EXPECT_EQ(decoded.error(), c.expected) << testing::PrintToString(std::string(c.text));
    }
}

TEST(DecodeMessage, LimitsNestingTo127LevelsAnywhere) {
    // The outer object is level 1, so `levels` more containers inside it reach level 1 + levels.
    const struct {
        std::string_view open, close, inner;
    } shapes[] = {{"[", "]", ""}, {"[", "]", "1"}, {"{\"k\":", "}", "{}"}, {"[", "]", "{}"}, {"{\"k\":", "}", "[]"}};
    for (const auto& shape : shapes) {
        for (std::size_t deepest : {std::size_t{126}, std::size_t{127}, std::size_t{128}, std::size_t{129}}) {
            // `deepest` counts the innermost container of `inner`, when there is one.
            const std::size_t containers = deepest - 1 - (shape.inner.size() == 2 ? 1 : 0);
            const std::string text = R"({"type":"websocket_close","ws_id":"w","x":)" +
                                     nested(shape.open, shape.close, containers, shape.inner) + "}";
            auto decoded = decode_message(text);
            EXPECT_EQ(decoded.has_value(), deepest < 128)
                << "deepest level " << deepest << " in " << shape.open << shape.inner;
            if (!decoded) {
                EXPECT_EQ(decoded.error(), protocol::error::invalid_json);
            }
        }
    }
    // The positional form counts its outer array as level 1 in the same way: a third element is
    // too many for an error, but the nesting check comes first.
    const std::string within = "[\"error\",\"m\"," + nested("[", "]", 125, "[]") + "]";
    const std::string beyond = "[\"error\",\"m\"," + nested("[", "]", 126, "[]") + "]";
    EXPECT_EQ(decode_message(within).error(), protocol::error::invalid_message);
    EXPECT_EQ(decode_message(beyond).error(), protocol::error::invalid_json);
}

TEST(DecodeMessage, PaddedTextIsReadOnlyUpToItsEnd) {
    const struct {
        std::string_view text;
        bool ok;
    } cases[] = {
        {R"({"type":"ping"})", true},
        {R"(["websocket_close","w1"])", true},
        {R"({"type":"ping")", false},  // the padding holds the missing '}' below
        {R"({"type":"pong"} )", true},
    };
    for (const auto& c : cases) {
        std::string buffer(c.text);
        buffer.append(protocol::message_padding, '}');
        auto decoded = protocol::decode_padded_message(std::string_view(buffer).substr(0, c.text.size()));
        EXPECT_EQ(decoded.has_value(), c.ok) << c.text;
        EXPECT_EQ(decoded.has_value(), decode_message(c.text).has_value()) << c.text;
    }
}

TEST(DecodeMessage, LargeBodiesRoundTripAndLeaveTheDecoderUsable) {
    // Large enough that the decoder drops its grown buffers afterwards.
    const std::string body = random_bytes(13 << 20, 11);
    const protocol::ProxyResponse big{"r-big", 200, {{"content-type", "application/octet-stream"}},
                                      protocol::base64_encode(body)};
    const std::string text = encode_message(big);
    auto decoded = decode_message(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == Message(big));
    EXPECT_EQ(protocol::base64_decode(std::get<protocol::ProxyResponse>(*decoded).body_b64).value(), body);

    // Small and failing texts after a large one still decode correctly on the same thread.
    EXPECT_EQ(decode_message(R"({"type":"ping"})").value(), Message(protocol::Ping{}));
    EXPECT_FALSE(decode_message(text.substr(0, text.size() - 1)));
    EXPECT_EQ(decode_message(R"(["websocket_close","w"])").value(), Message(protocol::WebSocketClose{"w"}));
    const std::string deep = R"({"type":"ping","x":)" + nested("[", "]", 126, "1") + "}";
    EXPECT_TRUE(decode_message(deep));
    EXPECT_EQ(decode_message(R"({"type":"ping","x":[)" + nested("[", "]", 126, "1") + "]}").error(),
              protocol::error::invalid_json);
}

TEST(DecodeMessage, DecodesOnManyThreadsAtOnce) {
    const Message messages[] = {
        protocol::ProxyRequest{"r", "GET", "/x", {{"a", "b"}}, protocol::base64_encode(random_bytes(5000, 1))},
        protocol::WebSocketMessage{"w", "aGk=", true},
        protocol::Error{"already active"},
    };
    std::vector<std::string> texts;
    for (const auto& m : messages) texts.push_back(encode_message(m));

    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 500; ++round) {
                const std::size_t i = (t + round) % texts.size();
                auto decoded = decode_message(texts[i]);
                if (!decoded || *decoded != messages[i]) ++failures[t];
                if (encode_message(messages[i]) != texts[i]) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace

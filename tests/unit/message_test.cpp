// Tunnel messages: exact written text, every reading rule, and the direct Base64 encoders.
#include "protocol/base64.hpp"
#include "protocol/compact_reader.hpp"
#include "protocol/error.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

namespace protocol = vexor::protocol;
using protocol::decode_message;
using protocol::encode_message;
using protocol::Message;

// The bytes depend on size and seed alone, since std::mt19937 gives the same sequence for the same
// seed on every platform, so a failing body can be made again from the two arguments.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    // Keeping the low eight bits lets all 256 byte values occur, among them NUL, quotes, control
    // characters and bytes that are not UTF-8. Such a string is meant as a raw body, to be encoded
    // as Base64 before it goes into a message.
    for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
    return bytes;
}

// Repeats the opening, adds the inner text, then repeats the closing as often, so nested("[", "]",
// 2, "1") gives [[1]] and nested("{\"k\":", "}", 1, "{}") gives {"k":{}}. With zero levels the
// inner text comes back alone. Containers within `inner` are not counted in `levels`, which
// callers must allow for.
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
    // The comparison is on exact text, so these rows pin the member order, the lack of whitespace
    // and the spelling of the tags as well as the values. Ports 0 and 65535 are the two ends of a
    // 16-bit number, and empty strings and empty header lists are written out, not left off.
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
        // The assertion has to stop the test here, because the next line dereferences the result.
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(*decoded, c.message) << c.text;
    }
}

// Error has a single string field, so wrapping a value in it shows the string escaping with
// nothing else varying.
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
        // The Error is wrapped in a Message because the decoder returns the variant, and the
        // comparison covers the alternative held as well as its text.
        EXPECT_EQ(*decoded, Message(message)) << expected;
    }
}

// Strings are scanned many bytes at a time: a byte must be judged alike wherever it falls
// relative to those blocks (8 to 128 bytes, overlapping at a string's end) and to the 4 KiB
// slices the writer copies.
TEST(EncodeMessage, EscapesAByteAlikeAtEveryPositionOfAString) {
    // Byte by byte, written out case by case.
    const auto reference = [](std::string_view text) {
        std::string json = "\"";
        // The unsigned type matters: where char is signed, a byte such as 0x80 would be negative,
        // fall below 0x20 and be taken for a control character.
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
                        // Bytes from 0x80 up are copied without checking that they form UTF-8, so
                        // the reference is defined for strings that the reader would refuse as
                        // JSON. The checks built on it therefore compare written text and do not
                        // decode it again.
                        json += static_cast<char>(c);
                    }
            }
        }
        return json + "\"";
    };
    // These sit on both sides of each decision: 0x1f is the last escaped control character and the
    // space after it the first left alone, while 0x7f, 0x80 and 0xff would show a comparison that
    // treats bytes as signed.
    const char bytes[] = {'"', '\\', '\n', '\t', '\x01', '\x1f', ' ', '\x7f', '\x80', '\xff'};
    // Puts one byte of interest at `pos` among plain x's, then holds three things to the
    // reference: the appended string, the size computed for it, and a whole message around it.
    const auto check = [&](std::size_t size, std::size_t pos, char c) {
        std::string text(size, 'x');
        text[pos] = c;
        const std::string expected = reference(text);
        std::string json;
        protocol::append_json_string(json, text);
        // Inside a lambda this assertion returns from the lambda alone, so the loops that call it
        // go on with the next position after a mismatch.
        ASSERT_EQ(json, expected) << "size " << size << ", byte " << int(c) << " at " << pos;
        // The size counts the two quotes and the escapes: a lone newline has size 4, two quotes
        // and the two characters of \n.
        EXPECT_EQ(protocol::json_string_size(text), expected.size());
        EXPECT_EQ(encode_message(protocol::Error{text}), R"({"type":"error","message":)" + expected + "}");
    };
    // Lengths one below, at and one above 32, 64, 80, 128 and 256 put the end of the string just
    // before, on and just after a block's edge; the loop below adds each length from 1 to 20.
    std::vector<std::size_t> sizes = {31, 32, 33, 63, 64, 65, 79, 80, 81, 127, 128, 129, 255, 256, 257};
    for (std::size_t size = 1; size <= 20; ++size) sizes.push_back(size);
    for (std::size_t size : sizes)
        for (std::size_t pos = 0; pos < size; ++pos)
            for (char c : bytes) check(size, pos, c);
    // Every byte value as the whole string, in the lengths the short scans take; control
    // characters that many need more room than a message sets aside for escapes.
    for (int c = 0; c < 256; ++c) {
        // A string of 17 bytes 0x01 is the longest outcome here: six characters for each byte and
        // two quotes make 104.
        for (std::size_t size = 1; size <= 17; ++size) {
            const std::string text(size, static_cast<char>(c));
            std::string json;
            protocol::append_json_string(json, text);
            // This assertion stands in the test body, unlike the one in `check`, so a first
            // mismatch ends the whole test. It also guards the next line, which uses `json` as the
            // expected text.
            ASSERT_EQ(json, reference(text)) << "size " << size << ", byte " << c;
            EXPECT_EQ(encode_message(protocol::Error{text}), R"({"type":"error","message":)" + json + "}");
        }
    }
    // Strings of three slices, 12288 bytes, get the byte at 4095, 4096, 4097 and 8292: the last
    // place of the first slice, the first two places of the second, and a place inside the third.
    constexpr std::size_t slice = 4 * 1024;
    for (std::size_t pos : {slice - 1, slice, slice + 1, 2 * slice + 100})
        for (char c : bytes) check(3 * slice, pos, c);
}

TEST(EncodeMessage, HeaderListsKeepOrderAndDuplicates) {
    // The list repeats a name with different values, has an empty value and an empty name, and
    // ends in a value whose quote, backslash and newline all need escapes. A container keyed by
    // name would lose or reorder some of these pairs.
    const protocol::header_list headers = {
        {"set-cookie", "x"}, {"set-cookie", "y"}, {"a", ""}, {"", "b"}, {"x-q", "\"\\\n"}};
    // These are the three variants in the tests that carry a header list; the list must come out
    // the same in each, whichever members stand before and after it.
    const Message cases[] = {
        protocol::ProxyRequest{"r", "POST", "/p?q=1", headers, "AA=="},
        protocol::ProxyResponse{"r", 500, headers, ""},
        protocol::WebSocketUpgrade{"w", "/", "a=b", headers},
    };
    for (const auto& message : cases) {
        const std::string text = encode_message(message);
        // In the raw literal the backslashes are part of the JSON text, so it looks for the
        // escaped form of the last value. Searching for the whole list as one piece checks order,
        // duplicates and separators at once.
        EXPECT_NE(text.find(R"([["set-cookie","x"],["set-cookie","y"],["a",""],["","b"],["x-q","\"\\\n"]])"),
                  std::string::npos)
            << text;
        auto decoded = decode_message(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(*decoded, message);
    }
}

// The writers that encode a body themselves, and the text they put around it.
TEST(EncodeMessage, DirectBodyEncodersAndTheTextAroundTheBodyMatchEncodeMessage) {
    std::string all_bytes;
    for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
    // The short bodies cover the ways a Base64 text can end: one byte left over gives two '=', two
    // give one, and three give none. The longer ones repeat this at size, as 256 leaves one byte
    // over and 1048577 leaves two.
    const std::string bodies[] = {"", "h", "hi", "hi!", all_bytes, random_bytes((1 << 20) + 1, 3)};
    // The last list holds more escapes than a text sets aside room for.
    const protocol::header_list header_cases[] = {
        {}, {{"content-type", "text/plain"}, {"x", "a\"b\tc"}}, {{"x", std::string(40, '\x01')}}};
    for (const auto& body : bodies) {
        // Encoded once for each body and used as the reference for both relayed variants.
        const std::string base64 = protocol::base64_encode(body);
        for (const auto& headers : header_cases) {
            // One, three and five digits, with 0 and 65535 the ends of the 16-bit range, so the
            // written length of the status varies before the headers and body.
            for (std::uint16_t status : {std::uint16_t{0}, std::uint16_t{200}, std::uint16_t{65535}}) {
                const std::string text = protocol::encode_proxy_response("r\n1", status, headers, body);
                EXPECT_EQ(text, encode_message(protocol::ProxyResponse{"r\n1", status, headers, base64}))
                    << "body size " << body.size();
                // The around form is given no body, so its head and tail cannot depend on what the
                // body holds or how long it is. Putting the Base64 between them must give the text
                // of the direct encoder, byte for byte.
                const auto around = protocol::encode_proxy_response_around("r\n1", status, headers);
                EXPECT_EQ(around.head + base64 + around.tail, text) << "body size " << body.size();
            }
            // The second method ends in a backslash and the path in a quote, so these fields have
            // to pass through the string escaping as the request id does with its newline.
            for (std::string_view method : {"GET", "M\\"}) {
                const std::string text =
                    protocol::encode_proxy_request("r\n1", method, "/p?q=\"", headers, body);
                EXPECT_EQ(text, encode_message(protocol::ProxyRequest{"r\n1", std::string(method),
                                                                      "/p?q=\"", headers, base64}))
                    << "body size " << body.size();
                const auto around = protocol::encode_proxy_request_around("r\n1", method, "/p?q=\"", headers);
                EXPECT_EQ(around.head + base64 + around.tail, text) << "body size " << body.size();
            }
        }
        for (bool is_binary : {false, true}) {
            // Here the flag follows the body in the written text, so the part after the Base64 is
            // more than a closing quote and brace and changes with is_binary.
            EXPECT_EQ(protocol::encode_websocket_message("w\"1", body, is_binary),
                      encode_message(protocol::WebSocketMessage{"w\"1", protocol::base64_encode(body),
                                                                is_binary}))
                << "body size " << body.size();
        }
    }
}

// --- Reading -----------------------------------------------------------------------------------

// Texts that decode, each with its message.
struct accepted_text {
    // The view points at a string literal, which lives as long as the program. A row built from a
    // temporary std::string would leave it dangling once accepted_texts returned.
    std::string_view text;
    Message expected;
};

// Shared by the tests of decode_message and of the in-place decoder, so a row added here is
// checked on both. The rows with -0 place it in ignored members or inside strings: a negative zero
// is refused as a port or status, and these show that the refusal stays tied to that field and
// does not spread to a -0 elsewhere in the text.
std::vector<accepted_text> accepted_texts() {
    return {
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
}

// Texts that break a reading rule, each with its error.
struct refused_text {
    // As with the accepted rows, the view must refer to a literal; several rows also hold bytes
    // that do not print.
    std::string_view text;
    // Compared exactly, so a row fixes which of the two errors is reported, not just that the text
    // is refused.
    protocol::error expected;
};

std::vector<refused_text> refused_texts() {
    // For texts that do not parse as one JSON value: trailing bytes, bad escapes, broken UTF-8, a
    // lone surrogate or a number with a leading zero.
    constexpr auto json = protocol::error::invalid_json;
    // For texts that are JSON but describe no message: an unknown or repeated tag, a missing or
    // repeated field, or a value of the wrong type.
    constexpr auto rule = protocol::error::invalid_message;
    // The row with a trailing NUL passes length 16, 15 characters of text and the NUL, so that the
    // NUL is part of the input. In the status rows, 200.0 and 2e2 equal 200 in value but are
    // refused because of how they are written, while 65536 is the first integer beyond the 16-bit
    // range. A second tag is refused even if it repeats the first or spells its name with an
    // escape.
    return {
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
}

TEST(DecodeMessage, AcceptsAnyMemberOrderExtraMembersAndSurroundingWhitespace) {
    for (const auto& c : accepted_texts()) {
        auto decoded = decode_message(c.text);
        // The streamed error is evaluated just when the assertion fails, that is, when there is an
        // error to read.
        ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().message();
        EXPECT_EQ(*decoded, c.expected) << c.text;
    }
}

TEST(DecodeMessage, RejectsTextsThatBreakAReadingRule) {
    for (const auto& c : refused_texts()) {
        auto decoded = decode_message(c.text);
        // Some of these texts hold NUL, control characters or broken UTF-8; PrintToString shows
        // such bytes as escapes, so the failing row can be told from its neighbours.
        ASSERT_FALSE(decoded.has_value()) << testing::PrintToString(std::string(c.text));
        EXPECT_EQ(decoded.error(), c.expected) << testing::PrintToString(std::string(c.text));
    }
}

TEST(DecodeMessage, LimitsNestingTo127LevelsAnywhere) {
    // The outer object is level 1, so `levels` more containers inside it reach level 1 + levels.
    const struct {
        // The length of `inner` tells the two kinds apart: "[]" and "{}" are two characters and
        // add a level, while "" and "1" are shorter and add none. A new shape has to keep to this,
        // or the count of containers below goes wrong.
        std::string_view open, close, inner;
    } shapes[] = {{"[", "]", ""}, {"[", "]", "1"}, {"{\"k\":", "}", "{}"}, {"[", "]", "{}"}, {"{\"k\":", "}", "[]"}};
    for (const auto& shape : shapes) {
        // Two depths on each side of the limit, so that an error of one level in either direction
        // shows.
        for (std::size_t deepest : {std::size_t{126}, std::size_t{127}, std::size_t{128}, std::size_t{129}}) {
            // `deepest` counts the innermost container of `inner`, when there is one.
            const std::size_t containers = deepest - 1 - (shape.inner.size() == 2 ? 1 : 0);
            // For a deepest level of 127 and the inner text 1, 126 arrays go inside the outer
            // object; with {} as the inner text it is 125, since the empty object is itself the
            // last level. The extra member x belongs to no field, so the limit is shown to hold in
            // ignored values too.
            const std::string text = R"({"type":"websocket_close","ws_id":"w","x":)" +
                                     nested(shape.open, shape.close, containers, shape.inner) + "}";
            auto decoded = decode_message(text);
            EXPECT_EQ(decoded.has_value(), deepest < 128)
                << "deepest level " << deepest << " in " << shape.open << shape.inner;
            if (!decoded) {
                // Going too deep counts as a JSON error, although the same text with fewer levels
                // would be a valid message.
                EXPECT_EQ(decoded.error(), protocol::error::invalid_json);
            }
        }
    }
    // The positional form counts its outer array as level 1 in the same way: a third element is
    // too many for an error, but the nesting check comes first.
    const std::string within = "[\"error\",\"m\"," + nested("[", "]", 125, "[]") + "]";
    // The outer array, 126 nested ones and the innermost [] make 128 levels; `within` has one
    // fewer and stays at 127. The two texts differ in nothing else, so the different errors below
    // come from the depth.
    const std::string beyond = "[\"error\",\"m\"," + nested("[", "]", 126, "[]") + "]";
    EXPECT_EQ(decode_message(within).error(), protocol::error::invalid_message);
    EXPECT_EQ(decode_message(beyond).error(), protocol::error::invalid_json);
}

// decode_padded_message takes a view that is followed by message_padding more bytes of the same
// buffer. The test fills those bytes with closing braces, so reading them as part of the text
// would change the verdict.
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
        // Without the padding, the view would end at the end of the string's own storage, which
        // does not meet what the padded reader is given here.
        buffer.append(protocol::message_padding, '}');
        // The view is cut back to the length of the original text. For the third row it ends right
        // after "ping", with the brace that would complete the object as the next byte in memory.
        auto decoded = protocol::decode_padded_message(std::string_view(buffer).substr(0, c.text.size()));
        EXPECT_EQ(decoded.has_value(), c.ok) << c.text;
        // Ties the padded reader to the plain one, so the two cannot drift apart on these rows
        // even if the table is edited.
        EXPECT_EQ(decoded.has_value(), decode_message(c.text).has_value()) << c.text;
    }
}

TEST(DecodeMessage, LargeBodiesRoundTripAndLeaveTheDecoderUsable) {
    // Large enough that the decoder drops its grown buffers afterwards.
    const std::string body = random_bytes(13 << 20, 11);
    // The 13631488 bytes of the body become 18175320 Base64 characters, all of them in one string
    // member of the message.
    const protocol::ProxyResponse big{"r-big", 200, {{"content-type", "application/octet-stream"}},
                                      protocol::base64_encode(body)};
    const std::string text = encode_message(big);
    auto decoded = decode_message(text);
    ASSERT_TRUE(decoded.has_value());
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both values, many megabytes each,
    // on a mismatch.
    EXPECT_TRUE(*decoded == Message(big));
    EXPECT_EQ(protocol::base64_decode(std::get<protocol::ProxyResponse>(*decoded).body_b64).value(), body);

    // Small and failing texts after a large one still decode correctly on the same thread.
    EXPECT_EQ(decode_message(R"({"type":"ping"})").value(), Message(protocol::Ping{}));
    // Cutting the last character removes the closing brace, so a large text fails at its very end.
    // The small text after it must still decode, which shows that a failure leaves nothing behind
    // either.
    EXPECT_FALSE(decode_message(text.substr(0, text.size() - 1)));
    EXPECT_EQ(decode_message(R"(["websocket_close","w"])").value(), Message(protocol::WebSocketClose{"w"}));
    // One object and 126 arrays reach level 127, the deepest allowed, so the limit still holds in
    // full after large and failing texts; the next text wraps the same arrays in one more and must
    // fail.
    const std::string deep = R"({"type":"ping","x":)" + nested("[", "]", 126, "1") + "}";
    EXPECT_TRUE(decode_message(deep));
    EXPECT_EQ(decode_message(R"({"type":"ping","x":[)" + nested("[", "]", 126, "1") + "]}").error(),
              protocol::error::invalid_json);
}

// Each thread both decodes and encodes, going round the same three messages, so state shared
// between calls on different threads would show up as a wrong result.
TEST(DecodeMessage, DecodesOnManyThreadsAtOnce) {
    const Message messages[] = {
        protocol::ProxyRequest{"r", "GET", "/x", {{"a", "b"}}, protocol::base64_encode(random_bytes(5000, 1))},
        protocol::WebSocketMessage{"w", "aGk=", true},
        protocol::Error{"already active"},
    };
    std::vector<std::string> texts;
    for (const auto& m : messages) texts.push_back(encode_message(m));

    // One counter for each thread, so the threads write to separate elements and need no lock. The
    // vector keeps its size while they run, which keeps those elements in place.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
        // `t` is captured by value because the loop changes it while earlier threads run. The rest
        // is captured by reference and outlives the threads, as they are joined before the test
        // ends.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 500; ++round) {
                // The offset by `t` makes the threads start on different texts: threads 0, 1 and 2
                // begin with texts 0, 1 and 2, and thread 3 begins with text 0 again.
                const std::size_t i = (t + round) % texts.size();
                auto decoded = decode_message(texts[i]);
                // The failed case is tested first, so a result without a value is never
                // dereferenced.
                if (!decoded || *decoded != messages[i]) ++failures[t];
                if (encode_message(messages[i]) != texts[i]) ++failures[t];
            }
        });
    }
    // The counters may be read once all threads have been joined, not before. Joining is also
    // required because destroying a std::thread that is still joinable ends the program.
    for (auto& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

// --- Reading with the body decoded in place ----------------------------------------------------

// Characters per slice of the in-place Base64 decoder.
constexpr std::size_t slice_chars = 16 * 1024;

// The body_b64 of a relayed message (M is Message or const Message), or nullptr for the others.
template <class M>
auto* body_of(M& message) {
    // The pointer is const exactly when the message is, so one template serves both for filling in
    // a body and for reading the expected one.
    std::conditional_t<std::is_const_v<M>, const std::string, std::string>* body = nullptr;
    std::visit([&](auto& variant) {
        // The requires expression is decided at compile time for each alternative, so those
        // without a body_b64 member compile to nothing and leave the pointer null. The payload of
        // WebSocketMessage is named message_b64 and so does not count.
        if constexpr (requires { variant.body_b64; }) body = &variant.body_b64;
    }, message);
    // The pointer refers into `message` and is valid as long as that object lives and still holds
    // the same alternative.
    return body;
}

// What decode_message_in_place made of a text, and the bytes it says the body became.
struct in_place_result {
    // Starts as an error, so a result that was never filled in does not look like a decoded
    // message.
    boost::system::result<Message> message = protocol::error::invalid_message;
    protocol::body_place place;
    // A copy, because the buffer that `place` refers to is local to decode_in_place and gone when
    // the result is used.
    std::string body;
};

// Works on its own copy of the text, since the decoder writes the body's bytes into the buffer it
// is given, and the callers still need the text as it was.
in_place_result decode_in_place(std::string_view text) {
    // The padding holds bytes that would complete a truncated text, so that reading it shows.
    std::string buffer(text);
    buffer.append(protocol::message_padding, '}');
    in_place_result result;
    // None of these values is right for a message without a body, where 0, 0 and true are
    // expected, so a decoder that left `place` untouched would be noticed.
    result.place = {123, 456, false};  // to be overwritten
    // The span ends with the text, not with the buffer: the padding behind it may not count as
    // input.
    result.message = protocol::decode_message_in_place(std::span<char>(buffer.data(), text.size()),
                                                       result.place);
    // The place is looked at only if the message was read; after an error the body stays empty.
    if (result.message) {
        // The decoded bytes must lie within the text and not reach the padding. This is an EXPECT
        // because gtest's ASSERT macros cannot be used in a function that returns a value.
        EXPECT_LE(result.place.offset + result.place.size, text.size());
        result.body = buffer.substr(result.place.offset, result.place.size);
    }
    return result;
}

// decode_message_in_place holds to the full parser (the reference of decode_message): the same
// verdict and error, an invalid body exactly when base64_decode refuses the body_b64 the parser
// gives, and otherwise the same message once the body's bytes are encoded back into it.
in_place_result expect_in_place_agrees(std::string_view text) {
    // Cut to 300 characters, as some texts carry tens of thousands of Base64 characters.
    const std::string shown = testing::PrintToString(std::string(text.substr(0, 300)));
    const auto expected = protocol::detail::decode_parsed(text);
    auto got = decode_in_place(text);
    EXPECT_EQ(got.message.has_value(), expected.has_value()) << shown;
    // With a refusal on either side there are no two messages to compare. If just one side
    // refused, the check above has already failed, and the errors are compared when both did.
    if (!expected || !got.message) {
        if (!expected && !got.message) {
            EXPECT_EQ(got.message.error(), expected.error()) << shown;
        }
        return got;
    }
    // A copy is completed here, so `got` goes back to the caller as the decoder left it, with the
    // body still outside the message.
    Message message = *got.message;
    std::string* body = body_of(message);
    if (body == nullptr) {
        EXPECT_TRUE(got.place.offset == 0 && got.place.size == 0 && got.place.valid) << shown;
    } else {
        // The bytes are reported through `place`, so body_b64 itself has to come back empty, even
        // when the body turns out not to be Base64.
        EXPECT_EQ(*body, "") << shown;
        const std::string& expected_body = *body_of(*expected);
        // The reference for validity is base64_decode on the string the parser produced, after
        // JSON escapes were undone.
        EXPECT_EQ(got.place.valid, protocol::base64_decode(expected_body).has_value()) << shown;
        if (got.place.valid) {
            *body = protocol::base64_encode(got.body);
        } else {
            // An invalid body reports no bytes. The expected text is then put into the message, so
            // the final comparison still covers the other fields.
            EXPECT_EQ(got.place.size, 0u) << shown;
            *body = expected_body;
        }
    }
    EXPECT_TRUE(message == *expected) << shown;
    return got;
}

// The rows are judged against the full parser, not against the table's own expectations, which the
// DecodeMessage tests check on the same rows.
TEST(DecodeMessageInPlace, AgreesWithDecodeMessageOnEveryTableText) {
    for (const auto& c : accepted_texts()) expect_in_place_agrees(c.text);
    for (const auto& c : refused_texts()) expect_in_place_agrees(c.text);
}

// Texts laid out almost as the writer does, but not quite, and texts that mimic that layout.
TEST(DecodeMessageInPlace, JudgesTextsNearTheWritersLayoutAsDecodeMessageDoes) {
    constexpr auto json = protocol::error::invalid_json;
    constexpr auto rule = protocol::error::invalid_message;
    // Left without its closing brace, so each row can supply the body member and whatever follows
    // it.
    const std::string head = R"({"type":"proxy_response","request_id":"r","status":200,"headers":[])";
    // The outer object and 127 arrays make 128 levels, one too many. The body still comes last and
    // the rest is well formed, so a decoder that looked just at the end of the text would let it
    // through.
    const std::string deep = R"({"type":"proxy_response","x":)" + nested("[", "]", 127, "") +
                             R"(,"request_id":"r","status":200,"headers":[],"body_b64":"QUJD"})";
    const struct {
        std::string text;
        // Empty means the text must be accepted, otherwise it holds the error. A body that is not
        // Base64 still counts as accepted, as it affects `place.valid` and not the message.
        std::optional<protocol::error> refused;
    } cases[] = {
        {head + R"(,"body_b64":"QUJD"})", std::nullopt},
        {head + R"(,"body_b64":""})", std::nullopt},
        {head + ",\"body_b64\":\"QUJD\"} \t\r\n", std::nullopt},
        {head + R"(,"body_b64":"Q"})", std::nullopt},  // JSON, though not Base64
        {head + R"(,"body_b64":"QUJD"}x)", json},
        {head + R"(,"body_b64":"QUJD"}})", json},
        {head + R"(,"body_b64":"QUJD"},)", json},
        {head + ",\"body_b64\":\"QUJD\"}\v", json},
        {head + std::string(",\"body_b64\":\"QUJD\"}\0", 20), json},
        {head + R"(,"body_b64":"QUJD")", json},
        {head + R"(,"body_b64":"QUJDQ")", json},
        {head + R"(,"body_b64":"QUJD"])", json},
        {head + R"(,"body_b64":"QUJD" })", std::nullopt},
        {head + R"(,"body_b64":"QUJD})", json},
        {head + R"(,"body_b64":"})", json},
        {head + R"(,"body_b64":"QU"JD"})", json},
        {head + ",\"body_b64\":\"QU\x01JD\"}", json},
        {head + ",\"body_b64\":\"QU\xc3JD\"}", json},
        {head + R"(,"body_b64":"QU\JD"})", json},
        {deep, json},
        {R"({"type":"ping"},"body_b64":"QUJD"})", json},
        {R"(["proxy_response","r",200,[]],"body_b64":"QUJD"})", json},
        // The body member twice, or under an escaped name as well.
        {head + R"(,"body_b64":"","body_b64":"QUJD"})", rule},
        {head + R"(,"body\u005fb64":"QUJD","body_b64":"QUJD"})", rule},
        {R"({"body_b64":"QUJD","type":"proxy_response","request_id":"r","status":200,"headers":[],"body_b64":"QUJD"})", rule},
        // Every other rule still holds for the members before the body.
        {R"({"type":"proxy_response","request_id":"r","status":-0,"headers":[],"body_b64":"QUJD"})", rule},
        {R"({"type":"proxy_response","request_id":"r","status":"200","headers":[],"body_b64":"QUJD"})", rule},
        {R"({"type":"proxy_response","status":200,"headers":[],"body_b64":"QUJD"})", rule},
        {R"({"type":"proxy_request","request_id":"r","status":200,"headers":[],"body_b64":"QUJD"})", rule},
        // The same opening elsewhere: inside a string, a nested object, another variant.
        {R"({"type":"proxy_response","request_id":",\"body_b64\":\"","status":200,"headers":[],"body_b64":"QUJD"})", std::nullopt},
        {R"({"type":"proxy_response","request_id":"a\\","status":200,"headers":[],"body_b64":"QUJD"})", std::nullopt},
        {R"({"type":"proxy_response","request_id":"a\\\",\"body_b64\":\"","status":200,"headers":[],"body_b64":"QUJD"})", std::nullopt},
        {head + R"(,"x":{"a":1,"body_b64":"QUJD"},"body_b64":"QUJD"})", std::nullopt},
        {head + R"(,"x":[1,"body_b64":"QUJD"],"body_b64":"QUJD"})", json},
        {R"({"type":"websocket_message","ws_id":"w","message_b64":"","is_binary":true,"body_b64":"QUJD"})", std::nullopt},
        {R"({"type":"error","message":"m","body_b64":"not Base64"})", std::nullopt},
        {R"({"type":"error","message":"m","body_b64":"QUJD"})", std::nullopt},
        // The body elsewhere than last.
        {R"({"body_b64":"QUJD","type":"proxy_response","request_id":"r","status":200,"headers":[]})", std::nullopt},
        {head + R"(,"body_b64":"QUJD","x":"QUJD"})", std::nullopt},
        {R"(["proxy_response","r",200,[],"QUJD"])", std::nullopt},
        {R"({"type" : "proxy_response", "request_id" : "r", "status" : 200, "headers" : [], "body_b64" : "QUJD"})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = expect_in_place_agrees(c.text);
        // Agreement with the full parser alone would pass if both were wrong in the same way, so
        // the verdict is also held to the table.
        EXPECT_EQ(got.message.has_value(), !c.refused) << c.text;
        if (c.refused && !got.message) {
            EXPECT_EQ(got.message.error(), *c.refused) << c.text;
        }
    }
}

// Each member order of both relayed variants, the body last (as written, decoded where it lies)
// or not (decoded after a full parse), with bodies that fill no slice, one, and several.
TEST(DecodeMessageInPlace, AgreesWithDecodeMessageForEveryMemberOrder) {
    // The third body has 36871 bytes, which become 49164 Base64 characters: three slices of 16384
    // and 12 characters more.
    const std::string bodies[] = {"", "hi!", random_bytes(3 * slice_chars / 4 * 3 + 7, 21)};
    for (const auto& body : bodies) {
        const std::string base64 = protocol::base64_encode(body);
        // Each member is ready-made JSON text, and the body has to stay last in its list, because
        // the check of the offset below recognises it by that index.
        const std::vector<std::vector<std::string>> variants = {
            {R"("type":"proxy_request")", R"("request_id":"r-1")", R"("method":"POST")",
             R"("path":"/p?q=\"1\"")", R"("headers":[["a","1"],["b","x\\y"]])",
             R"("body_b64":")" + base64 + '"'},
            {R"("type":"proxy_response")", R"("request_id":"r-2")", R"("status":404)",
             R"("headers":[["set-cookie","a"],["set-cookie","b"]])", R"("body_b64":")" + base64 + '"'},
        };
        for (const auto& members : variants) {
            std::vector<std::size_t> order(members.size());
            // std::next_permutation goes through all orders only when it starts from the ascending
            // one. Six members give 720 texts and five give 120 for each body.
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            do {
                std::string text = "{";
                // The comma depends on the text's length: right after the opening brace the length
                // is 1, so the first member gets none.
                for (std::size_t i : order) text += (text.size() > 1 ? "," : "") + members[i];
                text += "}";
                SCOPED_TRACE(text.substr(0, 200));
                const auto got = expect_in_place_agrees(text);
                ASSERT_TRUE(got.message.has_value());
                EXPECT_TRUE(got.place.valid);
                EXPECT_TRUE(got.body == body);
                const bool body_last = order.back() == members.size() - 1;
                // A last body is followed by a quote and a brace, so it starts two characters and
                // its own length before the end: with four Base64 characters in a text of 100, at
                // 94. In the other orders the bytes are expected at the start of the buffer.
                EXPECT_EQ(got.place.offset, body_last ? text.size() - 2 - base64.size() : 0);
            } while (std::next_permutation(order.begin(), order.end()));
        }
    }
}

// Both writers' texts, for bodies of every length up to 1000 bytes and around the ends of the
// Base64 decoder's slices: each body is decoded where the writer put its Base64.
TEST(DecodeMessageInPlace, DecodesWrittenBodiesOfEveryLengthWhereTheyLie) {
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size <= 1000; ++size) sizes.push_back(size);
    // A slice of 16384 characters holds 12288 bytes, so the sizes run from three bytes below to
    // three above each multiple: 12285 to 12291 for the first. That moves the Base64 padding and
    // the last group of four across the slice's end.
    for (std::size_t slices = 1; slices <= 5; ++slices)
        for (std::size_t delta = 0; delta <= 6; ++delta) sizes.push_back(slices * slice_chars / 4 * 3 + delta - 3);
    const protocol::header_list headers = {{"content-type", "application/octet-stream"}, {"x", "\"q\""}};
    // The heads are made once, since they do not depend on the body; their length is where the
    // Base64 begins in each text.
    const auto request = protocol::encode_proxy_request_around("r", "PUT", "/up", headers);
    const auto response = protocol::encode_proxy_response_around("r", 201, headers);
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string body = random_bytes(size, static_cast<unsigned>(size));
        const std::string texts[] = {protocol::encode_proxy_request("r", "PUT", "/up", headers, body),
                                     protocol::encode_proxy_response("r", 201, headers, body)};
        // In the same order as `texts`, so the index `i` picks the head that belongs to the text.
        const std::size_t heads[] = {request.head.size(), response.head.size()};
        for (std::size_t i = 0; i < 2; ++i) {
            const auto got = decode_in_place(texts[i]);
            ASSERT_TRUE(got.message.has_value());
            EXPECT_EQ(got.place.offset, heads[i]);
            EXPECT_TRUE(got.place.valid);
            EXPECT_TRUE(got.body == body);
            // Putting the Base64 back and encoding again must give the original text, which shows
            // that decoding over the buffer left the other fields intact.
            Message message = *got.message;
            *body_of(message) = protocol::base64_encode(body);
            EXPECT_EQ(encode_message(message), texts[i]);
        }
    }
}

// A body whose Base64 holds JSON escapes is decoded after the parser has undone them.
TEST(DecodeMessageInPlace, DecodesTheBodyOnceItsEscapesAreUndone) {
    const std::string large = random_bytes(5 * slice_chars / 4 * 3, 8);
    std::string large_escaped = protocol::base64_encode(large);
    // The 61440 bytes give 81920 characters, so this is position 81910, in the last of five
    // slices. A decoder going front to back would have four whole slices behind it when it met the
    // escape.
    const std::size_t near_end = large_escaped.size() - 10;
    large_escaped.replace(near_end, 1, "\\u00" + std::string(1, "0123456789abcdef"[large_escaped[near_end] >> 4]) +
                                           "0123456789abcdef"[large_escaped[near_end] & 0xf]);
    const struct {
        std::string base64;  // as it stands in the text
        std::string body;
    } cases[] = {
        {R"(\/\/\/\/)", "\xff\xff\xff"},
        {R"(\u0041\u0041==)", std::string(1, '\0')},
        {R"(QU\u004aD)", "ABC"},
        {R"(QUJ\u0044)", "ABC"},
        {large_escaped, large},
    };
    for (const auto& c : cases) {
        // The first text has the body last, as the writer puts it; the second has it right after
        // the tag, with other members following.
        for (const std::string& text :
             {R"({"type":"proxy_response","request_id":"r","status":200,"headers":[],"body_b64":")" + c.base64 + "\"}",
              R"({"type":"proxy_request","body_b64":")" + c.base64 + R"(","request_id":"r","method":"GET","path":"/","headers":[]})"}) {
            SCOPED_TRACE(text.substr(0, 200));
            const auto got = expect_in_place_agrees(text);
            ASSERT_TRUE(got.message.has_value());
            EXPECT_TRUE(got.place.valid);
            EXPECT_TRUE(got.body == c.body);
        }
    }
}

// A body that is JSON but not Base64 fails only itself: the message is still read.
TEST(DecodeMessageInPlace, ReportsABodyThatIsNotBase64AsInvalid) {
    const std::string large = protocol::base64_encode(random_bytes(5 * slice_chars / 4 * 3, 9));
    // Works on a copy of `large`, so each spoiled body differs from a valid one in a single place.
    const auto spoiled = [&](std::size_t pos, std::string_view with) {
        std::string text = large;
        text.replace(pos, 1, with);
        return text;
    };
    // The short rows fail for different reasons: missing padding, leftover bits that are not zero
    // (aGl= where aGk= would be right), padding in the middle, a group of padding alone, and
    // characters outside the alphabet, some visible only once their escape is undone. The large
    // ones put the fault near the start, halfway and five characters from the end, and the last
    // one loses its first character, so its length is no longer a multiple of four.
    const std::string bodies[] = {
        "aGk", "aGl=", "Zg==Zg==", "QUJD====", R"(QUJD\n)", R"(QU\"D)", R"(QU\u00e9D)", " QUJD",
        spoiled(100, "!"), spoiled(large.size() / 2, "="), spoiled(large.size() - 5, "-"),
        spoiled(large.size() - 5, R"(\u0000)"), large.substr(1),
    };
    for (const auto& base64 : bodies) {
        // The same body is tried as the last member of an object and as the last element of the
        // positional form.
        for (const std::string& text :
             {R"({"type":"proxy_response","request_id":"r","status":200,"headers":[],"body_b64":")" + base64 + "\"}",
              R"(["proxy_request","r","GET","/",[],")" + base64 + "\"]"}) {
            SCOPED_TRACE(text.substr(0, 200));
            const auto got = expect_in_place_agrees(text);
            ASSERT_TRUE(got.message.has_value());
            EXPECT_FALSE(got.place.valid);
        }
    }
}

}  // namespace

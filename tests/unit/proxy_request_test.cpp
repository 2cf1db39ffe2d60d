// Relayed request building and reply relaying: method, path, field rules and the response text.
#include "client/http_client.hpp"
#include "client/http_rules.hpp"
#include "client/proxy_request.hpp"
#include "protocol/base64.hpp"
#include "protocol/error.hpp"
#include "protocol/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace vexor::client {
namespace {

using protocol::header_list;

// A body as the tunnel hands it over, from the Base64 that carried it.
received_body from_base64(std::string_view body_b64) {
    // A decoding failure is carried on as an invalid flag with an empty body, not reported here,
    // so that make_local_request can rank it against the other errors.
    auto bytes = protocol::base64_decode(body_b64);
    if (!bytes) return received_body{{}, false};
    return received_body{body_bytes::whole(byte_buffer::copy_of(*bytes)), true};
}

// The text of a ProxyResponse as the writer sends it.
std::string joined(const outgoing_message& message) {
    // The message holds its body as raw bytes between two ready pieces of text. Base64 is applied
    // only while joining them, so head and tail must go out unchanged on either side of it.
    return message.head + protocol::base64_encode(message.body.view()) + message.tail;
}

// The bytes that would go on the wire for a relayed request to port 3000.
std::string wire_text(std::string_view method, std::string_view path, header_list headers,
                      std::string body_b64) {
    // The port is given twice, here and to prepare_for_sending, and both must agree for the host
    // line to match the target.
    auto request = make_local_request(method, path, std::move(headers), from_base64(body_b64), 3000);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // request that holds a value. EXPECT does not leave the function, hence the separate return
    // below.
    EXPECT_TRUE(request.has_value()) << request.error().message();
    if (!request) return {};
    prepare_for_sending(*request, 3000);
    return request_head(*request) + std::string(request->body.view());
}

TEST(MethodToken, AcceptedMethodsGoOutVerbatim) {
    // Methods are case-sensitive, so "get" and "Patch" must keep their spelling. The last entry
    // holds every punctuation mark HTTP allows in a token, plus both ends of the digit and letter
    // ranges.
    for (std::string_view method : {"GET", "get", "M-SEARCH", "PROPFIND", "Patch",
                                    "!#$%&'*+-.^_`|~09azAZ"}) {
        auto request = make_local_request(method, "/", {}, from_base64(""), 3000);
        ASSERT_TRUE(request.has_value()) << method;
        EXPECT_EQ(request->method, method);
    }
}

TEST(MethodToken, NonTokenMethodsFail) {
    // Covers the empty method, separators, a line break that would split the request head, bytes
    // above ASCII and the DEL control character.
    for (std::string_view method : {"", "GE T", "GET\r\n", "G/T", "(GET)", "GET:", "G\xC3\x89T",
                                    "GET\x7F"}) {
        auto request = make_local_request(method, "/", {}, from_base64(""), 3000);
        ASSERT_FALSE(request.has_value()) << method;
        EXPECT_EQ(request.error(), make_error_code(request_error::invalid_method)) << method;
    }
}

TEST(LocalTarget, PathsThatStayOnTheLocalOrigin) {
    // Only a missing leading slash is supplied, for an empty path or one that starts with a query.
    // Everything else stays as written: dot segments are not resolved, escapes are not decoded,
    // and a double slash does not introduce another host.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/search?q=a", "/search?q=a"},
        {"?x=1", "/?x=1"},
        {"?", "/?"},
        {"/a%20b?c=%2F", "/a%20b?c=%2F"},
        {"//other.example/x", "//other.example/x"},
        {"/a/../b", "/a/../b"},
        {"/a:b@c!$&'()*+,;=-._~/?x=/?y:@", "/a:b@c!$&'()*+,;=-._~/?x=/?y:@"},
        {"/%aF%00", "/%aF%00"},
    };
    for (auto [path, target] : cases) {
        auto result = local_target(3000, path);
        ASSERT_TRUE(result.has_value()) << path;
        EXPECT_EQ(*result, target) << path;
    }
}

TEST(LocalTarget, PathsThatFail) {
    // The first five do not begin with a slash or question mark. Glued to an origin such as
    // localhost:3000 they would change it: "0/x" turns the port into 30000, and "@evil.example/"
    // makes the origin mere user information before another host. The others begin correctly but
    // hold a forbidden character or a broken escape. " /" shows that the start is judged first,
    // since its space alone would give invalid_url.
    const std::pair<std::string_view, request_error> cases[] = {
        {"abc", request_error::path_outside_origin},
        {"@evil.example/", request_error::path_outside_origin},
        {".evil.example/", request_error::path_outside_origin},
        {"0/x", request_error::path_outside_origin},
        {" /", request_error::path_outside_origin},
        {"/a b", request_error::invalid_url},
        {"/a\r\nHost: evil", request_error::invalid_url},
        {"/%zz", request_error::invalid_url},
        {"/%", request_error::invalid_url},
        {"/a%4", request_error::invalid_url},
        {"/[x]", request_error::invalid_url},
        {"/a\"b", request_error::invalid_url},
        {"/caf\xC3\xA9", request_error::invalid_url},
        {"/#fragment", request_error::invalid_url},
    };
    for (auto [path, error] : cases) {
        auto result = local_target(3000, path);
        ASSERT_FALSE(result.has_value()) << path;
        EXPECT_EQ(result.error(), make_error_code(error)) << path;
    }
}

TEST(LocalRequest, FirstFailingStepDecides) {
    // Bad Base64 wins over a bad method and a bad path; a bad method wins over a bad path.
    auto bad_body = make_local_request("G T", "abc", {}, from_base64("aGk"), 3000);
    ASSERT_FALSE(bad_body.has_value());
    EXPECT_EQ(bad_body.error(), make_error_code(protocol::error::invalid_base64));

    // Each call repairs just the fault reported before it. "aGk" lacks its padding, while "aGk="
    // decodes to "hi", so the method is now the first thing to fail.
    auto bad_method = make_local_request("G T", "abc", {}, from_base64("aGk="), 3000);
    ASSERT_FALSE(bad_method.has_value());
    EXPECT_EQ(bad_method.error(), make_error_code(request_error::invalid_method));

    auto bad_path = make_local_request("GET", "abc", {}, from_base64("aGk="), 3000);
    ASSERT_FALSE(bad_path.has_value());
    EXPECT_EQ(bad_path.error(), make_error_code(request_error::path_outside_origin));
}

// Header lines go out in exactly the order of the surviving pairs: a repeated name is not
// gathered after its first line.
TEST(LocalRequest, ForwardedFieldsOnTheWire) {
    // Connection-level fields are dropped whatever their case, and so is a field with a malformed
    // name or a control character in its value; the rest of the request still goes out. Tabs and
    // bytes above ASCII survive. The NUL value needs an explicit length, or the string would end
    // at "a".
    const header_list relayed = {
        {"Connection", "keep-alive"},
        {"KEEP-ALIVE", "timeout=5"},
        {"Te", "trailers"},
        {"Trailers", "x"},
        {"Transfer-Encoding", "chunked"},
        {"UPGRADE", "websocket"},
        {"Proxy-Authorization", "Basic eDp5"},
        {"proxy-authenticate", "Basic"},
        {"Accept", "*/*"},
        {"X-Multi", "one"},
        {"bad name", "skipped"},
        {"", "skipped"},
        {"x-newline", "a\nb"},
        {"x-delete", "a\x7F"},
        {"x-nul", std::string("a\0b", 3)},
        {"X-Utf8", "caf\xC3\xA9"},
        {"x-tab", "a\tb"},
        {"X-Multi", "two"},
        {"Content-Length", "999"},
    };
    // The length is counted from the decoded body, two bytes for "hi", and replaces the relayed
    // 999. No Host was relayed, so one is made from the port and follows the surviving fields.
    EXPECT_EQ(wire_text("POST", "/upload?x=1", relayed, "aGk="),
              "POST /upload?x=1 HTTP/1.1\r\n"
              "accept: */*\r\n"
              "x-multi: one\r\n"
              "x-utf8: caf\xC3\xA9\r\n"
              "x-tab: a\tb\r\n"
              "x-multi: two\r\n"
              "host: localhost:3000\r\n"
              "content-length: 2\r\n"
              "\r\n"
              "hi");
}

TEST(LocalRequest, HostKeptWhenRelayedAndEmptyBodyHasNoLength) {
    // A relayed Host suppresses the generated localhost one. The relayed length of 5 is dropped
    // here too, and an empty body gets no replacement.
    EXPECT_EQ(wire_text("get", "", {{"Host", "demo.example"}, {"content-length", "5"}}, ""),
              "get / HTTP/1.1\r\n"
              "host: demo.example\r\n"
              "\r\n");
}

TEST(ResponseHeaders, GroupedByFirstAppearanceAndFiltered) {
    const header_list arrived = {
        {"Set-Cookie", "a=1"},
        {"Content-Type", "text/plain"},
        {"set-cookie", "b=2"},
        {"X-Utf8", "caf\xC3\xA9"},
        {"Transfer-Encoding", "chunked"},
        {"X-Tab", "a\tb"},
        {"SET-COOKIE", "c=3"},
        {"X-Control", "a\x01"},
        {"X-Delete", "a\x7F"},
        {"Connection", "keep-alive"},
        {"x-utf8", "plain"},
    };
    // A name takes its place from its first appearance even if that value is dropped: x-utf8
    // stands before transfer-encoding although its only surviving value, "plain", arrived last.
    // Unlike requests, replies lose values with bytes above ASCII but keep connection and
    // transfer-encoding.
    const header_list expected = {
        {"set-cookie", "a=1"},
        {"set-cookie", "b=2"},
        {"set-cookie", "c=3"},
        {"content-type", "text/plain"},
        {"x-utf8", "plain"},
        {"transfer-encoding", "chunked"},
        {"x-tab", "a\tb"},
        {"connection", "keep-alive"},
    };
    EXPECT_EQ(relayed_response_headers(arrived), expected);
}

TEST(ResponseText, CarriesIdStatusHeadersAndBody) {
    http_reply reply;
    reply.status = 302;
    reply.fields = {{"Location", "/elsewhere"}, {"X-Bad", "\xFF"}};
    // The explicit length of 5 is needed because the body starts with a NUL byte, which would
    // otherwise end the string at once.
    reply.body = byte_buffer::copy_of(std::string_view("\x00\x01hi\xFF", 5));
    // Decoding the joined text checks that head, body and tail form one valid message, without
    // tying the test to its exact layout.
    auto decoded = protocol::decode_message(joined(make_proxy_response("req-7", std::move(reply))));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_TRUE(std::holds_alternative<protocol::ProxyResponse>(*decoded));
    const auto& response = std::get<protocol::ProxyResponse>(*decoded);
    EXPECT_EQ(response.request_id, "req-7");
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.headers, (header_list{{"location", "/elsewhere"}}));
    // The bytes 00 01 68 encode to "AAFo", and the remaining 69 FF to "af8=" with one padding
    // sign.
    EXPECT_EQ(response.body_b64, "AAFoaf8=");

    http_reply empty;
    empty.status = 204;
    auto empty_decoded = protocol::decode_message(joined(make_proxy_response("r", std::move(empty))));
    ASSERT_TRUE(empty_decoded.has_value());
    EXPECT_EQ(std::get<protocol::ProxyResponse>(*empty_decoded).body_b64, "");
}

}  // namespace
}  // namespace vexor::client

// The reply heads the server writes: relayed fields in order, framing of its own.
#include "server/http/reply_framing.hpp"

#include <gtest/gtest.h>

namespace vexor::server {
namespace {

using protocol::header_list;

// The head is compared as one string, so order, spelling and the closing blank line all count.
// Repeated set-cookie fields stay on separate lines, and a tab inside a value is allowed.
TEST(ReplyFraming, RelayedFieldsInOrderThenTheServersFraming) {
    const header_list fields{{"content-type", "text/plain"},
                             {"set-cookie", "a=1"},
                             {"set-cookie", "b=2"},
                             {"x-note", "tab\there"}};
    // The braces hold the request's method, its HTTP version (11 for 1.1) and whether the
    // connection stays open.
    EXPECT_EQ(relayed_reply_head(200, fields, 5, {"GET", 11, true}),
              "HTTP/1.1 200 OK\r\n"
              "content-type: text/plain\r\n"
              "set-cookie: a=1\r\n"
              "set-cookie: b=2\r\n"
              "x-note: tab\there\r\n"
              "Content-Length: 5\r\n"
              "\r\n");
}

// The relayed length of 999 gives way to the server's own count, here 0. x-hop goes only because
// the connection field names it.
TEST(ReplyFraming, RelayedFramingAndConnectionFieldsAreDropped) {
    const header_list fields{{"transfer-encoding", "chunked"},
                             {"content-length", "999"},
                             {"connection", "keep-alive, x-hop"},
                             {"keep-alive", "timeout=5"},
                             {"x-hop", "1"},
                             {"upgrade", "h2c"},
                             {"trailer", "x-sum"},
                             {"location", "/next"}};
    EXPECT_EQ(relayed_reply_head(302, fields, 0, {"GET", 11, false}),
              "HTTP/1.1 302 Found\r\n"
              "location: /next\r\n"
              "Content-Length: 0\r\n"
              "Connection: close\r\n"
              "\r\n");
}

TEST(ReplyFraming, FieldsThatCouldSplitTheReplyAreDropped) {
    // A bad field is dropped whole, not repaired. The explicit length 3 keeps the NUL inside the
    // string; without it the value would end at "a". Bytes above 0x7F pass, unlike DEL.
    const header_list fields{{"x-ok", "fine"},
                             {"x-evil", "a\r\nSet-Cookie: stolen=1"},
                             {"x-nul", std::string("a\0b", 3)},
                             {"bad name", "x"},
                             {"", "x"},
                             {"x-del", "a\x7f"},
                             {"x-utf8", "caf\xc3\xa9"}};
    EXPECT_EQ(relayed_reply_head(200, fields, 0, {"GET", 11, true}),
              "HTTP/1.1 200 OK\r\n"
              "x-ok: fine\r\n"
              "x-utf8: caf\xc3\xa9\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
}

// Where no body follows, the server's count of 0 is not written, since it would misstate the
// representation's length. The relayed length keeps its own place among the fields instead.
TEST(ReplyFraming, RepliesWithoutBody) {
    const header_list fields{{"content-length", "1234"}, {"etag", "\"v1\""}};
    // HEAD and 304 keep the length of the representation they describe; 204 has none.
    EXPECT_EQ(relayed_reply_head(200, fields, 0, {"HEAD", 11, true}),
              "HTTP/1.1 200 OK\r\ncontent-length: 1234\r\netag: \"v1\"\r\n\r\n");
    EXPECT_EQ(relayed_reply_head(304, fields, 0, {"GET", 11, true}),
              "HTTP/1.1 304 Not Modified\r\ncontent-length: 1234\r\netag: \"v1\"\r\n\r\n");
    EXPECT_EQ(relayed_reply_head(204, fields, 0, {"GET", 11, true}),
              "HTTP/1.1 204 No Content\r\netag: \"v1\"\r\n\r\n");
    // Only a length the visitor's parser takes, and only once.
    const header_list lengths{{"Content-Length", "18446744073709551616"},
                              {"Content-Length", "0018446744073709551615"},
                              {"Content-Length", "7"}};
    // The first length is 2^64, one more than 64 bits hold, so it is skipped. The second is the
    // largest that fits and is written as received, leading zeros included; 7 then comes too late.
    EXPECT_EQ(relayed_reply_head(200, lengths, 0, {"HEAD", 11, true}),
              "HTTP/1.1 200 OK\r\nContent-Length: 0018446744073709551615\r\n\r\n");
    EXPECT_FALSE(reply_has_body(200, "HEAD"));
    EXPECT_FALSE(reply_has_body(204, "GET"));
    EXPECT_FALSE(reply_has_body(304, "GET"));
    EXPECT_TRUE(reply_has_body(200, "GET"));
    EXPECT_TRUE(reply_has_body(404, "POST"));
}

// 1xx replies are interim, so the visitor would go on waiting for a final one, and a status line
// has room for three digits only. Such a status gives no head at all.
TEST(ReplyFraming, StatusesThatCannotEndARequestAreRefused) {
    for (std::uint16_t status : {0, 99, 100, 101, 199, 1000, 65535}) {
        EXPECT_EQ(relayed_reply_head(status, {}, 0, {"GET", 11, true}), std::nullopt) << status;
    }
    // The space after 799 stays even though the reason is empty, because the status line's syntax
    // needs it.
    EXPECT_EQ(relayed_reply_head(799, {}, 0, {"GET", 11, true}),
              "HTTP/1.1 799 \r\nContent-Length: 0\r\n\r\n");  // no known reason: none
}

// HTTP/1.0 closes by default, so staying open must be stated; HTTP/1.1 stays open by default, so
// only closing is.
TEST(ReplyFraming, KeepAliveForHttp10VisitorsIsSaidOutLoud) {
    EXPECT_EQ(own_reply_head(404, "text/html", 3, {"GET", 10, true}),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n"
              "Content-Length: 3\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(own_reply_head(413, "text/html", 3, {"POST", 11, false}),
              "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/html\r\n"
              "Cache-Control: no-store\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
}

TEST(ReplyFraming, ABusyReplySaysWhenToComeBack) {
    // Extra fields land after Cache-Control and before the framing fields.
    EXPECT_EQ(own_reply_head(503, "text/html", 3, {"POST", 11, false}, {{"Retry-After", "5"}}),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\n"
              "Cache-Control: no-store\r\nRetry-After: 5\r\nContent-Length: 3\r\n"
              "Connection: close\r\n\r\n");
}

}  // namespace
}  // namespace vexor::server

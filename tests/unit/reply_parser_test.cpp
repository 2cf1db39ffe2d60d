// The reply parser: what a reply on the wire leaves in an http_reply, and when it is complete.
#include "client/reply_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>
#include <string>
#include <string_view>

namespace vexor::client {
namespace {

struct parsed {
    boost::system::error_code error;
    http_reply reply;
    bool done = false;
    bool keep_alive = false;
};

// Feeds `wire` to a parser one byte at a time (every field and chunk split at every place), as
// for a reply to `method`.
parsed parse(std::string_view wire, std::string_view method = "GET") {
    parsed out;
    reply_parser parser(out.reply);
    parser.eager(true);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (method == "HEAD")
        parser.skip(true);
    std::string pending;
    for (char c : wire) {
        pending.push_back(c);
        const std::size_t used = parser.put(boost::asio::buffer(pending), out.error);
        if (out.error == boost::beast::http::error::need_more)
            out.error = {};
        if (out.error)
            return out;
        pending.erase(0, used);
    }
    if (!parser.is_done() && !parser.is_header_done()) {
        out.error = boost::beast::http::error::need_more;
    } else if (!parser.is_done()) {
        parser.put_eof(out.error);
    }
    out.done = parser.is_done();
    if (parser.is_header_done()) out.keep_alive = parser.keep_alive();
    return out;
}

using fields = protocol::header_list;

TEST(ReplyParser, StatusFieldsInOrderAndBody) {
    const struct {
        std::string_view wire, method;
        std::uint16_t status;
        fields expected_fields;
        std::string_view body;
        bool keep_alive;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\nx-a: 2\r\n\r\nhello",
         "GET",
         200,
         {{"Content-Length", "5"}, {"X-A", "1"}, {"x-a", "2"}},
         "hello",
         true},
        // Trailers are not fields of the reply; the chunks are joined.
        {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
         "GET",
         201,
         {{"Transfer-Encoding", "chunked"}},
         "abcde",
         true},
        // A reply to HEAD announces a body that does not follow.
        {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n",
         "HEAD",
         200,
         {{"Content-Length", "42"}},
         "",
         true},
        {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
         "GET",
         204,
         {{"Connection", "close"}},
         "",
         false},
        // Without a length, the body runs to the end of the connection.
        {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the end",
         "GET",
         200,
         {{"Server", "x"}},
         "until the end",
         false},
        {"HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n",
         "GET",
         404,
         {{"Content-Length", "0"}},
         "",
         true},
    };
    for (const auto& c : cases) {
        const parsed p = parse(c.wire, c.method);
        ASSERT_FALSE(p.error) << c.wire << ": " << p.error.message();
        EXPECT_TRUE(p.done) << c.wire;
        EXPECT_EQ(p.reply.status, c.status) << c.wire;
        EXPECT_EQ(p.reply.fields, c.expected_fields) << c.wire;
        EXPECT_EQ(p.reply.body.view(), c.body) << c.wire;
        EXPECT_EQ(p.keep_alive, c.keep_alive) << c.wire;
    }
}

TEST(ReplyParser, IncompleteOrInvalidRepliesFail) {
    const std::string_view cases[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel",  // cut short
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",         // head not ended
        "HTTP/1.1 2000 OK\r\n\r\n",                         // not a status
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    };
    for (std::string_view wire : cases) {
        const parsed p = parse(wire);
        EXPECT_TRUE(p.error) << wire;
        EXPECT_FALSE(p.done) << wire;
    }
}

}  // namespace
}  // namespace vexor::client

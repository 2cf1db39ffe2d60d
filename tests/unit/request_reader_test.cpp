// The visitor request parser: fields in arrival order, bodies whole, limits enforced.
#include "server/http/request_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <tuple>

namespace vexor::server {
namespace {

namespace http = boost::beast::http;

// Feeds `text` to `reader` in pieces of `step` bytes, as a network read would deliver them.
boost::beast::error_code feed(request_reader& reader, std::string_view text, std::size_t step) {
    boost::beast::error_code ec;
    // Bytes the parser has not yet used. A line cut by the end of a piece stays here and is
    // offered again together with the next piece.
    std::string pending;
    // Stops once the message is complete, so text after its end is never offered to the reader.
    for (std::size_t at = 0; at < text.size() && !reader.is_done();) {
        const std::size_t n = std::min(step, text.size() - at);
        pending.append(text.substr(at, n));
        at += n;
        // The parser takes the head at once and the body in later calls.
        while (!pending.empty() && !reader.is_done()) {
            const std::size_t used = reader.put(boost::asio::buffer(pending), ec);
            // The pending bytes do not yet make a whole element. That is no failure here, so the
            // error is cleared and the bytes are kept until more text is appended.
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (ec) return ec;
            pending.erase(0, used);
            // No progress and no error: offering the same bytes again would loop forever, so wait
            // for the next piece.
            if (used == 0) break;
        }
    }
    // Text that stops in the middle of a message also returns no error. Callers check is_done()
    // for completeness, and can feed the rest in a second call as long as the first left nothing
    // pending.
    return ec;
}

TEST(RequestReader, FieldsInArrivalOrderAndTheBodyWhole) {
    // One byte at a time cuts every token and line ending, seven cuts lines at odd places, and
    // 4096 delivers the whole message in one piece.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        request_reader reader(64 * 1024, 1024);
        const auto ec = feed(reader,
                             "POST /form?x=1 HTTP/1.1\r\n"
                             "Host: abc.localhost\r\n"
                             "X-Dup: first\r\n"
                             "x-keep: kept\r\n"
                             "X-DUP: second\r\n"
                             "Content-Length: 5\r\n"
                             "\r\n"
                             "hello",
                             step);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(reader.is_done());
        const visitor_request& request = reader.get();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/form?x=1");
        EXPECT_EQ(request.version, 11u);
        // Names keep the spelling they arrived with, and the repeated name stays as two entries
        // with x-keep between them.
        EXPECT_EQ(request.fields, (protocol::header_list{{"Host", "abc.localhost"},
                                                         {"X-Dup", "first"},
                                                         {"x-keep", "kept"},
                                                         {"X-DUP", "second"},
                                                         {"Content-Length", "5"}}));
        EXPECT_EQ(request.body.view(), "hello");
        // The lookup ignores letter case and gives the first of the repeated fields. A name that
        // is absent reads as an empty value.
        EXPECT_EQ(request.field("x-dup"), "first");
        EXPECT_EQ(request.field("missing"), "");
    }
}

TEST(RequestReader, ChunkedBodiesAreJoined) {
    request_reader reader(64 * 1024, 1024);
    // With pieces of five bytes the second chunk is itself split: one piece ends in "de" and the
    // next starts with "fg". The body must still be 3 + 4 = 7 bytes, without size lines or line
    // endings.
    const auto ec = feed(reader,
                         "PUT /up HTTP/1.1\r\nHost: a.localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
                         5);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(reader.get().body.view(), "abcdefg");
}

TEST(RequestReader, AHeadWhoseFramingIsNotSoundEndsTheParseBeforeTheBody) {
    // "xchunked" is a different coding from chunked, even beside a Content-Length, and chunked
    // must come last to mark the end of a body. "gzip, chunked" does end properly but asks for a
    // coding that is not implemented, hence the other verdict.
    const std::tuple<std::string_view, framing_verdict> cases[] = {
        {"Transfer-Encoding: xchunked\r\nContent-Length: 4", framing_verdict::bad_request},
        {"Transfer-Encoding: chunked, identity", framing_verdict::bad_request},
        {"Transfer-Encoding: gzip, chunked", framing_verdict::not_implemented},
    };
    for (const auto& [fields, verdict] : cases) {
        request_reader reader(64 * 1024, 1024);
        const std::string text = "POST / HTTP/1.1\r\nHost: a.localhost\r\n" + std::string(fields) +
                                 "\r\n\r\n4\r\nGET \r\n0\r\n\r\n";
        // The parse error is the same for all three heads; only framing() tells the verdicts
        // apart.
        EXPECT_EQ(feed(reader, text, 4096), http::error::bad_transfer_encoding) << fields;
        EXPECT_EQ(reader.framing(), verdict) << fields;
        // The bytes after the head arrived in the same piece, yet none of them became body.
        EXPECT_TRUE(reader.get().body.empty());
    }
}

TEST(RequestReader, TrailerFieldsAreNotKept) {
    request_reader reader(64 * 1024, 1024);
    const auto ec = feed(reader,
                         "POST / HTTP/1.1\r\nHost: a.localhost\r\nTransfer-Encoding: chunked\r\n"
                         "\r\n3\r\nabc\r\n0\r\nHost: b.localhost\r\nX-Late: 1\r\n\r\n",
                         3);
    ASSERT_FALSE(ec) << ec.message();
    // The trailer's Host and X-Late come after the last chunk. Were they added to the list, the
    // request would show a second Host that was not in its head.
    EXPECT_EQ(reader.get().fields, (protocol::header_list{{"Host", "a.localhost"},
                                                         {"Transfer-Encoding", "chunked"}}));
    EXPECT_EQ(reader.get().body.view(), "abc");
}

TEST(RequestReader, BodyMemoryFollowsWhatArrivesUpToTheAnnouncedLength) {
    const std::size_t length = 3 * byte_buffer::mapped_threshold;
    // The body limit equals the announced length, so a body of exactly the limit has to be
    // accepted.
    request_reader reader(64 * 1024, length);
    const std::string head =
        "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    ASSERT_FALSE(feed(reader, head + "x", 4096));
    // One byte of a large announced body takes no more than a small buffer.
    EXPECT_LT(reader.get().body.capacity(), 64u);
    // The first call used up the head and the "x", so length - 1 more bytes complete the body.
    ASSERT_FALSE(feed(reader, std::string(length - 1, 'y'), 65536));
    ASSERT_TRUE(reader.is_done());
    EXPECT_EQ(reader.get().body.size(), length);
    // However the buffer grew on the way, it ends at the capacity meant for this length, with no
    // overshoot from the last growth step.
    EXPECT_EQ(reader.get().body.capacity(), byte_buffer::capacity_for(length));
}

TEST(RequestReader, ADiscardedBodyIsReadButNotKept) {
    request_reader reader(64 * 1024, 1 << 20);
    ASSERT_FALSE(feed(reader, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 4096));
    EXPECT_EQ(reader.get().body.view(), "abc");
    // Called with 3 of the 10 bytes already stored. The other 7 must still be read, or the message
    // would never be done.
    reader.discard_body();
    ASSERT_FALSE(feed(reader, "defghij", 2));
    EXPECT_TRUE(reader.is_done());
    // Capacity rather than size is checked: the memory of the three bytes stored earlier is
    // released too.
    EXPECT_EQ(reader.get().body.capacity(), 0u);
}

TEST(RequestReader, Limits) {
    {
        // An announced length over the limit is refused with the head, before any body byte.
        request_reader reader(64 * 1024, 4);
        EXPECT_EQ(feed(reader, "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 4096),
                  http::error::body_limit);
        // The request line remains readable after the refusal.
        EXPECT_EQ(reader.get().method, "POST");
    }
    {
        request_reader reader(64 * 1024, 4);
        // Chunks announce no total, so the limit applies to the running sum: the first 3 bytes fit
        // within 4, the next 3 would make 6.
        EXPECT_EQ(feed(reader,
                       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef"
                       "\r\n0\r\n\r\n",
                       4096),
                  http::error::body_limit);
    }
    {
        // Here the head limit is the small one. The request line takes 16 bytes and fits in 64;
        // the X-Long line alone is over 100.
        request_reader reader(64, 1024);
        EXPECT_EQ(feed(reader, "GET / HTTP/1.1\r\nX-Long: " + std::string(100, 'a') + "\r\n\r\n",
                       4096),
                  http::error::header_limit);
    }
}

TEST(RequestReader, HandshakeRequestKeepsMethodTargetAndFields) {
    visitor_request request{"GET", "/chat?room=1", 11, {{"Upgrade", "websocket"}, {"X-A", "1"}}, {}};
    const auto beast_request = handshake_request(request);
    EXPECT_EQ(beast_request.method_string(), "GET");
    EXPECT_EQ(beast_request.target(), "/chat?room=1");
    EXPECT_EQ(beast_request.version(), 11u);
    // Beast compares field names without regard to case, so the lower-case lookups find Upgrade
    // and X-A.
    EXPECT_EQ(beast_request["upgrade"], "websocket");
    EXPECT_EQ(beast_request["x-a"], "1");
}

}  // namespace
}  // namespace vexor::server

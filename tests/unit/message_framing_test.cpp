// The Transfer-Encoding rules: which request heads say where their body ends in one way only.
#include "server/http/message_framing.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace vexor::server {
namespace {

using protocol::header_list;

// Each row feeds a version number and a header list to check_framing. Without Transfer-Encoding
// the rows are sound on 10 and 11 alike; with it, the value has to be one chunked in either letter
// case, on 11, and with no Content-Length beside it.
TEST(MessageFraming, OnlyChunkedLastAndOnceOnHttp11WithoutALength) {
    constexpr auto sound = framing_verdict::sound;
    constexpr auto bad = framing_verdict::bad_request;
    // A lone gzip is bad because the list does not end in chunked; "gzip, chunked" does, so it
    // gets this verdict instead.
    constexpr auto unknown = framing_verdict::not_implemented;
    // The literal "\xff" "chunked" stays split because a hex escape swallows all hex digits after
    // it, and the c of chunked is one.
    const std::tuple<unsigned, header_list, framing_verdict> cases[] = {
        {11, {}, sound},
        {11, {{"Content-Length", "4"}}, sound},
        {10, {{"Content-Length", "4"}}, sound},
        {11, {{"Transfer-Encoding", "chunked"}}, sound},
        {11, {{"transfer-encoding", "Chunked"}}, sound},
        {11, {{"Transfer-Encoding", "chunked, identity"}}, bad},
        {11, {{"Transfer-Encoding", "xchunked"}}, bad},
        {11, {{"Transfer-Encoding", "chunkedx"}}, bad},
        {11, {{"Transfer-Encoding", "\"chunked\""}}, bad},
        {11, {{"Transfer-Encoding", "gzip"}}, bad},
        {11, {{"Transfer-Encoding", "\xff" "chunked"}}, bad},
        {11, {{"Transfer-Encoding", "chunked, chunked"}}, bad},
        {11, {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, bad},
        {11, {{"Transfer-Encoding", "chunked;x=1"}}, bad},
        {11, {{"Transfer-Encoding", ""}}, bad},
        {11, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "4"}}, bad},
        {11, {{"Content-Length", "4"}, {"Transfer-Encoding", "xchunked"}}, bad},
        {10, {{"Transfer-Encoding", "chunked"}}, bad},
        // Codings before chunked that this server does not decode.
        {11, {{"Transfer-Encoding", "gzip, chunked"}}, unknown},
        {11, {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, unknown},
        {11, {{"Transfer-Encoding", "x-custom;q=1, chunked"}}, unknown},
        {11, {{"Transfer-Encoding", "\"gzip\", chunked"}}, bad},
    };
    for (const auto& [version, fields, expected] : cases) {
        // An empty list has no back(), so emptiness is tested before the last value is printed.
        EXPECT_EQ(check_framing(version, fields), expected)
            << version << " " << (fields.empty() ? "" : fields.back().second);
    }
}

}  // namespace
}  // namespace vexor::server

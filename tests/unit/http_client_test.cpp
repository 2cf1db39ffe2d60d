// The Host and framing of the HTTP client's requests.
#include "client/http_client.hpp"

#include <boost/beast/core/string.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vexor::client {
namespace {

// The values of every field called `name` (in any letter case), in order.
std::vector<std::string> values_of(const http_request& request, std::string_view name) {
    // Collecting all matches instead of stopping at the first lets the tests catch a duplicated
    // field, and an absent field simply compares equal to an empty vector.
    std::vector<std::string> values;
    for (const auto& [field, value] : request.fields) {
        if (boost::beast::iequals(field, name)) values.push_back(value);
    }
    return values;
}

// A missing Host is built from the port: 3000 gives "localhost:3000", while 80 gives plain
// "localhost". A relayed Host stays untouched, even with port 8080.
TEST(PrepareForSending, HostAddedOnlyWhenAbsent) {
    const std::tuple<std::uint16_t, std::string_view, std::string_view> cases[] = {
        {3000, "", "localhost:3000"},
        {80, "", "localhost"},
        {8080, "demo.example", "demo.example"},
    };
    for (auto [port, relayed, expected] : cases) {
        // Both spellings must count as present. A lookup that knew just one of them would add a
        // second Host, and the comparison of the whole vector would fail.
        for (const char* name : {"host", "Host"}) {
            http_request request;
            request.method = "GET";
            if (!relayed.empty()) request.fields.emplace_back(name, relayed);
            prepare_for_sending(request, port);
            EXPECT_EQ(values_of(request, "host"), std::vector<std::string>{std::string(expected)})
                << name << " " << port;
        }
    }
}

TEST(PrepareForSending, BodyFramedByItsOwnLength) {
    struct row {
        std::string_view method;
        std::string body;
        std::string_view relayed_length;  // "" for none
        std::string_view expected_length;  // "" for no Content-Length at all
    };
    // A stale 999 beside "hello" must become 5. With an empty body the method decides: POST, PUT
    // and PATCH announce 0, while GET and TRACE carry no length, even when one was relayed.
    const row rows[] = {
        {"POST", "hello", "", "5"},
        {"POST", "hello", "999", "5"},
        {"GET", "", "5", ""},
        {"GET", "", "", ""},
        {"DELETE", "x", "", "1"},
        {"POST", "", "", "0"},
        {"PUT", "", "", "0"},
        {"PATCH", "", "", "0"},
        {"TRACE", "", "", ""},
    };
    for (const auto& r : rows) {
        http_request request;
        request.method = r.method;
        // The body is handed over whole, so a leftover chunked marking would contradict the
        // Content-Length; every row expects it gone.
        request.fields.emplace_back("Transfer-Encoding", "chunked");
        if (!r.relayed_length.empty()) {
            request.fields.emplace_back("content-length", r.relayed_length);
            // The same length under two spellings shows that all relayed copies are replaced by a
            // single field.
            request.fields.emplace_back("Content-Length", r.relayed_length);
        }
        request.body = body_bytes::whole(byte_buffer::copy_of(r.body));
        prepare_for_sending(request, 3000);
        EXPECT_EQ(values_of(request, "transfer-encoding"), std::vector<std::string>{}) << r.method;
        const auto lengths = values_of(request, "content-length");
        if (r.expected_length.empty()) {
            EXPECT_EQ(lengths, std::vector<std::string>{}) << r.method;
        } else {
            EXPECT_EQ(lengths, std::vector<std::string>{std::string(r.expected_length)})
                << r.method;
        }
        EXPECT_EQ(request.body.view(), r.body) << r.method;
    }
}

}  // namespace
}  // namespace vexor::client

// The HTTP client's pool expiry, its resend decision and the Host and framing of requests.
#include "client/http_client.hpp"
#include "client/idle_pool.hpp"

#include <boost/beast/core/string.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vexor::client {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

TEST(IdlePool, NewestFirstAndEmptyAfterwards) {
    idle_pool<int> pool(max_idle_time);
    const auto t0 = clock_type::time_point{} + 1000s;
    pool.put(1, t0);
    pool.put(2, t0 + 1s);
    pool.put(3, t0 + 2s);
    EXPECT_EQ(pool.take(t0 + 3s), 3);
    EXPECT_EQ(pool.take(t0 + 3s), 2);
    EXPECT_EQ(pool.take(t0 + 3s), 1);
    EXPECT_EQ(pool.take(t0 + 3s), std::nullopt);
}

TEST(IdlePool, ConnectionIdleLongerThanNinetySecondsIsNotReused) {
    idle_pool<int> pool(max_idle_time);
    const auto t0 = clock_type::time_point{} + 1000s;
    pool.put(1, t0);
    EXPECT_EQ(pool.take(t0 + 90s), 1);  // exactly the limit: still usable

    pool.put(2, t0);
    pool.put(3, t0 + 50s);
    EXPECT_EQ(pool.take(t0 + 90s + 1ns), 3);  // 2 expired, 3 has been idle for 40 s
    EXPECT_EQ(pool.size(), 0u);

    pool.put(4, t0);
    pool.put(5, t0 + 10s);
    EXPECT_EQ(pool.take(t0 + 200s), std::nullopt);
    EXPECT_EQ(pool.size(), 0u);
}

TEST(IdlePool, NoCapOnIdleItems) {
    idle_pool<int> pool(max_idle_time);
    const auto t0 = clock_type::time_point{} + 1000s;
    for (int i = 0; i < 10000; ++i) pool.put(i, t0);
    EXPECT_EQ(pool.size(), 10000u);
}

TEST(SendAgain, OnlyWhenNothingWasWrittenOrAnIdempotentRequestGotNoReply) {
    struct row {
        std::string_view method;
        std::size_t written;
        bool reply_started;
        bool expected;
    };
    const row rows[] = {
        {"POST", 0, false, true},   // nothing left the client
        {"PATCH", 0, false, true},
        {"GET", 120, false, true},  // idempotent, the peer closed without a byte of reply
        {"HEAD", 120, false, true},
        {"PUT", 120, false, true},
        {"DELETE", 120, false, true},
        {"OPTIONS", 120, false, true},
        {"TRACE", 120, false, true},
        {"POST", 120, false, false},  // may have been acted on
        {"PATCH", 120, false, false},
        {"get", 120, false, false},  // methods are case-sensitive: not the idempotent GET
        {"GET", 120, true, false},   // a reply had begun
    };
    for (const auto& r : rows) {
        EXPECT_EQ(may_send_again(r.method, r.written, r.reply_started), r.expected)
            << r.method << " written=" << r.written << " started=" << r.reply_started;
    }
}

// The values of every field called `name` (in any letter case), in order.
std::vector<std::string> values_of(const http_request& request, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [field, value] : request.fields) {
        if (boost::beast::iequals(field, name)) values.push_back(value);
    }
    return values;
}

TEST(PrepareForSending, HostAddedOnlyWhenAbsent) {
    const std::tuple<std::uint16_t, std::string_view, std::string_view> cases[] = {
        {3000, "", "localhost:3000"},
        {80, "", "localhost"},
        {8080, "demo.example", "demo.example"},
    };
    for (auto [port, relayed, expected] : cases) {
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
        request.fields.emplace_back("Transfer-Encoding", "chunked");
        if (!r.relayed_length.empty()) {
            request.fields.emplace_back("content-length", r.relayed_length);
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

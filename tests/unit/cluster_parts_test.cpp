// The pieces of a cluster node that need no network: the Redis URL, the fields nodes add to a
// relayed request, the secret's check, and the metrics' text.
#include "server/cluster/node_link.hpp"
#include "server/ops/metrics.hpp"
#include "server/options/redis_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

namespace vexor::server {
namespace {

// Builds an expected TCP address. The Unix path keeps its default, and leaving out the last two
// arguments means no password and database 0.
redis_address tcp(std::string host, std::uint16_t port, std::string password = {},
                  unsigned database = 0) {
    redis_address out;
    out.host = std::move(host);
    out.port = port;
    out.password = std::move(password);
    out.database = database;
    return out;
}

// Builds an expected Unix socket address, with host, port, password and database left at their
// defaults.
redis_address local(std::string path) {
    redis_address out;
    out.unix_path = std::move(path);
    return out;
}

// The port falls back to 6379 and the database to 0. A password is percent-decoded after the URL
// has been split, so "p%40ss%3Aword" yields "p@ss:word" without its "@" or ":" acting as
// separators. An IPv6 host loses its brackets. Refused are port 0, an empty password, a broken
// percent escape, a database that is not a number, a relative socket path and a missing scheme.
TEST(RedisUrl, FormsAndRefusals) {
    const std::tuple<std::string_view, std::optional<redis_address>> cases[] = {
        {"redis://127.0.0.1:6379", tcp("127.0.0.1", 6379)},
        {"redis://localhost", tcp("localhost", 6379)},
        {"redis://redis.internal:7000/2", tcp("redis.internal", 7000, {}, 2)},
        {"redis://:s3cret@10.0.0.5:6380/0", tcp("10.0.0.5", 6380, "s3cret")},
        {"redis://:p%40ss%3Aword@h:1", tcp("h", 1, "p@ss:word")},
        {"redis://user:pw@h:1", tcp("h", 1, "pw")},  // a user name is not used
        {"redis://[::1]:6379", tcp("::1", 6379)},
        {"unix:/run/redis/redis.sock", local("/run/redis/redis.sock")},
        {"unix:///run/redis.sock", local("/run/redis.sock")},
        {"redis://", std::nullopt},
        {"redis://h:0", std::nullopt},
        {"redis://h:65536", std::nullopt},
        {"redis://h:port", std::nullopt},
        {"redis://h/db", std::nullopt},
        {"redis://pw@h", std::nullopt},  // a password needs its colon
        {"redis://:@h", std::nullopt},
        {"redis://:%zz@h", std::nullopt},
        {"http://h:6379", std::nullopt},
        {"unix:relative.sock", std::nullopt},
        {"127.0.0.1:6379", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // A refusal is an empty optional, so one comparison serves accepted and refused texts
        // alike.
        EXPECT_EQ(parse_redis_url(text), expected) << text;
    }
}

TEST(RedisUrl, DescriptionLeavesThePasswordOut) {
    // The password goes together with its ":" and "@", while host, port and database stay.
    EXPECT_EQ(describe(*parse_redis_url("redis://:s3cret@10.0.0.5:6380/3")),
              "redis://10.0.0.5:6380/3");
    EXPECT_EQ(describe(*parse_redis_url("unix:/run/r.sock")), "unix:/run/r.sock");
}

// The visitor's remaining fields keep their order and the node's own come after them. Chunked
// framing is dropped because the body travels whole, with its length of 5 in Content-Length. The
// node's field names are matched without regard to case, so the lowercase "x-vexor-tunnel" is
// removed as well.
TEST(NodeRequest, CarriesTheVisitorsHeadWithTheNodeFieldsAndAWholeBody) {
    visitor_request request;
    request.method = "POST";
    request.target = "/upload?x=1";
    request.fields = {{"Host", "abc.example.com"},
                      {"Transfer-Encoding", "chunked"},
                      {"Expect", "100-continue"},
                      {"X-Vexor-Secret", "guess"},        // from the visitor: never passed on
                      {"x-vexor-tunnel", "someone-else"},
                      {"X-Forwarded-For", "10.1.1.1"},
                      {"Authorization", "Basic dTpw"}};
    // The arguments after the request are the tunnel, the visitor's address, the shared secret and
    // the body size.
    const std::string head = node_request_head(request, "abc", "192.0.2.7", "the-secret", 5);
    EXPECT_EQ(head,
              "POST /upload?x=1 HTTP/1.1\r\n"
              "Host: abc.example.com\r\n"
              "X-Forwarded-For: 10.1.1.1\r\n"
              "Authorization: Basic dTpw\r\n"
              "Content-Length: 5\r\n"
              "X-Vexor-Tunnel: abc\r\n"
              "X-Vexor-Visitor: 192.0.2.7\r\n"
              "X-Vexor-Secret: the-secret\r\n"
              "\r\n");

    // No body announced and none read: no Content-Length; HTTP/1.0 stays HTTP/1.0.
    request.method = "GET";
    // 10 stands for HTTP/1.0, major times ten plus minor. The target is left from the first
    // request, which is why "/upload?x=1" shows up again.
    request.version = 10;
    request.fields = {{"Host", "abc.example.com"}};
    EXPECT_EQ(node_request_head(request, "abc", "::1", "s", 0),
              "GET /upload?x=1 HTTP/1.0\r\nHost: abc.example.com\r\nX-Vexor-Tunnel: abc\r\n"
              "X-Vexor-Visitor: ::1\r\nX-Vexor-Secret: s\r\n\r\n");
}

// A difference in the last letter's case, a missing character or a trailing space is enough for a
// refusal.
TEST(NodeSecret, MatchesOnlyTheWholeSecret) {
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        {"the-secret", "the-secret", true},
        {"the-secreT", "the-secret", false},
        {"the-secre", "the-secret", false},
        {"the-secret ", "the-secret", false},
        {"", "the-secret", false},
        {"", "", false},  // an empty secret lets nobody in
    };
    for (const auto& [offered, secret, expected] : cases) {
        EXPECT_EQ(secret_matches(offered, secret), expected) << offered;
    }
    // The header form needs the "Bearer " scheme before the secret: another scheme or the bare
    // secret is refused.
    EXPECT_TRUE(bearer_matches("Bearer the-secret", "the-secret"));
    EXPECT_FALSE(bearer_matches("Basic the-secret", "the-secret"));
    EXPECT_FALSE(bearer_matches("the-secret", "the-secret"));
}

TEST(Metrics, PrometheusTextCountsClassesBucketsAndGauges) {
    server_metrics metrics;
    using std::chrono::milliseconds;
    // Status, relayed bytes and duration. The bytes add up to 100 + 0 + 20 = 120 and the durations
    // to 3 + 3 + 2000 ms, which is the sum of 2.006 seconds.
    metrics.observe(200, 100, milliseconds(3));
    metrics.observe(204, 0, milliseconds(3));
    metrics.observe(502, 20, milliseconds(2000));
    metrics.cross_node_relays = 4;
    // The gauges come from the caller: 7 tunnels, 1 WebSocket, Redis up, and its round trip in
    // seconds.
    const std::string text = prometheus_text(metrics, {7, 1, true, 0.00025});
    // Buckets are cumulative: both 3 ms requests count from le="0.005" upwards, so le="1" still
    // shows 2, and the 2 s request joins at le="2.5" to make 3. The 4xx class is written with 0
    // although no such status was observed.
    for (const std::string_view line : {
             "vexor_tunnels 7\n",
             "vexor_websockets 1\n",
             "vexor_requests_total{class=\"2xx\"} 2\n",
             "vexor_requests_total{class=\"5xx\"} 1\n",
             "vexor_requests_total{class=\"4xx\"} 0\n",
             "vexor_relayed_bytes_total 120\n",
             "vexor_request_duration_seconds_bucket{le=\"0.001\"} 0\n",
             "vexor_request_duration_seconds_bucket{le=\"0.005\"} 2\n",
             "vexor_request_duration_seconds_bucket{le=\"1\"} 2\n",
             "vexor_request_duration_seconds_bucket{le=\"2.5\"} 3\n",
             "vexor_request_duration_seconds_bucket{le=\"+Inf\"} 3\n",
             "vexor_request_duration_seconds_count 3\n",
             "vexor_request_duration_seconds_sum 2.006\n",
             "vexor_cross_node_relays_total 4\n",
             "vexor_redis_up 1\n",
             "vexor_redis_round_trip_seconds 0.00025\n",
             "# TYPE vexor_request_duration_seconds histogram\n",
         }) {
        // The "\n" in each expected line ends the value, so 7 cannot match the beginning of 70.
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    }
    // A single server has no Redis to report on.
    EXPECT_EQ(prometheus_text(metrics, {}).find("vexor_redis"), std::string::npos);
}

}  // namespace
}  // namespace vexor::server

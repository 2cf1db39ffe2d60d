// Counting requests, and writing the counts as Prometheus reads them.
#include "server/ops/metrics.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace vexor::server {
namespace {

constexpr auto relaxed = std::memory_order_relaxed;

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

void family(std::string& out, std::string_view name, std::string_view type,
            std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, const std::string& value) {
    out.append(name).append(" ").append(value).append("\n");
}

}  // namespace

namespace {

// The shard of the calling thread: threads take them in turn as they first count.
std::size_t shard_here() {
    static std::atomic<std::size_t> taken{0};
    thread_local const std::size_t shard = taken.fetch_add(1, relaxed) % server_metrics::shards;
    return shard;
}

}  // namespace

void server_metrics::observe(unsigned status, std::uint64_t bytes,
                             std::chrono::steady_clock::duration elapsed) {
    request_counts& counts = requests[shard_here()];
    if (status >= 100 && status < 600) counts.by_class[status / 100 - 1].fetch_add(1, relaxed);
    counts.bytes.fetch_add(bytes, relaxed);
    const double seconds = std::chrono::duration<double>(elapsed).count();
    std::size_t bucket = 0;
    while (bucket < duration_bounds.size() && seconds > duration_bounds[bucket]) ++bucket;
    counts.buckets[bucket].fetch_add(1, relaxed);
    counts.micros.fetch_add(
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()),
        relaxed);
}

request_totals server_metrics::totals() const {
    request_totals out;
    for (const request_counts& counts : requests) {
        for (std::size_t i = 0; i < out.by_class.size(); ++i) {
            out.by_class[i] += counts.by_class[i].load(relaxed);
        }
        out.bytes += counts.bytes.load(relaxed);
        for (std::size_t i = 0; i < out.buckets.size(); ++i) {
            out.buckets[i] += counts.buckets[i].load(relaxed);
        }
        out.micros += counts.micros.load(relaxed);
    }
    return out;
}

std::string prometheus_text(const server_metrics& metrics, const metrics_gauges& gauges) {
    std::string out;
    out.reserve(4096);
    family(out, "vexor_tunnels", "gauge", "Tunnels connected to this node.");
    sample(out, "vexor_tunnels", std::to_string(gauges.tunnels));
    family(out, "vexor_visitors", "gauge", "Open visitor connections.");
    sample(out, "vexor_visitors", std::to_string(std::max<std::int64_t>(
                                      0, metrics.visitors.load(relaxed))));
    family(out, "vexor_websockets", "gauge", "Relayed visitor WebSockets.");
    sample(out, "vexor_websockets", std::to_string(gauges.websockets));

    family(out, "vexor_requests_total", "counter", "Relayed requests by status class.");
    const request_totals totals = metrics.totals();
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < totals.by_class.size(); ++i) {
        const std::uint64_t n = totals.by_class[i];
        out.append("vexor_requests_total{class=\"").append(std::to_string(i + 1)).append("xx\"} ");
        out.append(std::to_string(n)).append("\n");
    }
    family(out, "vexor_relayed_bytes_total", "counter", "Reply body bytes sent to visitors.");
    sample(out, "vexor_relayed_bytes_total", std::to_string(totals.bytes));

    family(out, "vexor_request_duration_seconds", "histogram",
           "Time from a relayed request's head to its reply.");
    for (std::size_t i = 0; i <= duration_bounds.size(); ++i) {
        count += totals.buckets[i];
        const std::string bound = i < duration_bounds.size() ? number(duration_bounds[i]) : "+Inf";
        out.append("vexor_request_duration_seconds_bucket{le=\"").append(bound).append("\"} ");
        out.append(std::to_string(count)).append("\n");
    }
    sample(out, "vexor_request_duration_seconds_sum",
           number(static_cast<double>(totals.micros) / 1e6));
    sample(out, "vexor_request_duration_seconds_count", std::to_string(count));

    family(out, "vexor_cross_node_relays_total", "counter",
           "Visitor requests sent on to the node that holds their tunnel.");
    sample(out, "vexor_cross_node_relays_total",
           std::to_string(metrics.cross_node_relays.load(relaxed)));
    family(out, "vexor_policy_refusals_total", "counter",
           "Visitor requests the tenants file's policy refused, by reason.");
    for (std::size_t i = 0; i < metrics.refusals.size(); ++i) {
        const auto reason = static_cast<tenants::refusal_reason>(i);
        out.append("vexor_policy_refusals_total{reason=\"")
            .append(tenants::reason_label(reason))
            .append("\"} ")
            .append(std::to_string(metrics.refusals[i].load(relaxed)))
            .append("\n");
    }
    if (gauges.redis_up) {
        family(out, "vexor_redis_up", "gauge", "Whether this node reaches Redis.");
        sample(out, "vexor_redis_up", *gauges.redis_up ? "1" : "0");
        family(out, "vexor_redis_round_trip_seconds", "gauge",
               "Round trip of the last command Redis answered.");
        sample(out, "vexor_redis_round_trip_seconds", number(gauges.redis_round_trip));
    }
    return out;
}

}  // namespace vexor::server

// Counting requests, and writing the counts as Prometheus reads them.
#include "server/ops/metrics.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace vexor::server {
namespace {

// Each counter stands alone and publishes no other data, so atomicity is enough and no ordering is
// needed. A scrape may therefore see a request in one counter and not yet in another.
constexpr auto relaxed = std::memory_order_relaxed;

// Nine significant digits without trailing zeros: 0.0025 stays "0.0025" and 10.0 becomes "10". The
// longest such text fits the buffer.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// These two lines must come before the family's samples. `help` is written unescaped, so it must
// hold no newline or backslash.
void family(std::string& out, std::string_view name, std::string_view type,
            std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, const std::string& value) {
    out.append(name).append(" ").append(value).append("\n");
}

}  // namespace

void server_metrics::observe(unsigned status, std::uint64_t bytes,
                             std::chrono::steady_clock::duration elapsed) {
    // 204 / 100 - 1 is 1, the slot of 2xx. A status outside 100 to 599 has no slot and is left out
    // here, but its bytes and duration still count below.
    if (status >= 100 && status < 600) requests_by_class[status / 100 - 1].fetch_add(1, relaxed);
    relayed_bytes.fetch_add(bytes, relaxed);
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Finds the first bound that is not below the duration: 0.003 s passes 0.001 and 0.0025 and
    // lands in slot 2, the one for 0.005. A duration equal to a bound belongs to it, and one over
    // 10 s ends in the extra last slot. One slot is raised per request; prometheus_text does the
    // summing.
    std::size_t bucket = 0;
    while (bucket < duration_bounds.size() && seconds > duration_bounds[bucket]) ++bucket;
    duration_buckets[bucket].fetch_add(1, relaxed);
    // Whole microseconds keep the sum an integer that fetch_add can raise. `elapsed` must not be
    // negative, as the cast to unsigned would make it huge.
    duration_micros.fetch_add(
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()),
        relaxed);
}

std::string prometheus_text(const server_metrics& metrics, const metrics_gauges& gauges) {
    std::string out;
    out.reserve(4096);
    family(out, "vexor_tunnels", "gauge", "Tunnels connected to this node.");
    sample(out, "vexor_tunnels", std::to_string(gauges.tunnels));
    family(out, "vexor_visitors", "gauge", "Open visitor connections.");
    // The counter is signed, so a reading below zero is shown as 0.
    sample(out, "vexor_visitors", std::to_string(std::max<std::int64_t>(
                                      0, metrics.visitors.load(relaxed))));
    family(out, "vexor_websockets", "gauge", "Relayed visitor WebSockets.");
    sample(out, "vexor_websockets", std::to_string(gauges.websockets));

    family(out, "vexor_requests_total", "counter", "Relayed requests by status class.");
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < metrics.requests_by_class.size(); ++i) {
        const std::uint64_t n = metrics.requests_by_class[i].load(relaxed);
        out.append("vexor_requests_total{class=\"").append(std::to_string(i + 1)).append("xx\"} ");
        out.append(std::to_string(n)).append("\n");
    }
    family(out, "vexor_relayed_bytes_total", "counter", "Reply body bytes sent to visitors.");
    sample(out, "vexor_relayed_bytes_total", std::to_string(metrics.relayed_bytes.load(relaxed)));

    family(out, "vexor_request_duration_seconds", "histogram",
           "Time from a relayed request's head to its reply.");
    // Prometheus buckets are cumulative while the stored ones are not, so `count` runs on: slots
    // of 3, 2 and 0 are written as 3, 5 and 5. The loop goes one past the bounds to take in +Inf.
    for (std::size_t i = 0; i <= duration_bounds.size(); ++i) {
        count += metrics.duration_buckets[i].load(relaxed);
        const std::string bound = i < duration_bounds.size() ? number(duration_bounds[i]) : "+Inf";
        out.append("vexor_request_duration_seconds_bucket{le=\"").append(bound).append("\"} ");
        out.append(std::to_string(count)).append("\n");
    }
    sample(out, "vexor_request_duration_seconds_sum",
           number(static_cast<double>(metrics.duration_micros.load(relaxed)) / 1e6));
    // Reuses the running total rather than reading the counters again, so it equals the +Inf
    // bucket even while other threads go on counting.
    sample(out, "vexor_request_duration_seconds_count", std::to_string(count));

    family(out, "vexor_cross_node_relays_total", "counter",
           "Visitor requests sent on to the node that holds their tunnel.");
    sample(out, "vexor_cross_node_relays_total",
           std::to_string(metrics.cross_node_relays.load(relaxed)));
    family(out, "vexor_policy_refusals_total", "counter",
           "Visitor requests the tenants file's policy refused, by reason.");
    for (std::size_t i = 0; i < metrics.refusals.size(); ++i) {
        // The slot number is the enum's value, as in count_refusal, so the array needs a slot for
        // each reason.
        const auto reason = static_cast<tenants::refusal_reason>(i);
        out.append("vexor_policy_refusals_total{reason=\"")
            .append(tenants::reason_label(reason))
            .append("\"} ")
            .append(std::to_string(metrics.refusals[i].load(relaxed)))
            .append("\n");
    }
    // Without a value there is no Redis to report on and both families are left out; a lost
    // connection still writes them, with vexor_redis_up at 0.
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

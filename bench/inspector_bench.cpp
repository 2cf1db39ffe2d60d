// The cost of recording: one small exchange from its head to its end, a large reply passed in
// parts (only its first 64 KiB is copied), and the API's bodies.
#include "server/inspector/api_json.hpp"
#include "server/inspector/exchange_recorder.hpp"
#include "server/inspector/ring_table.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace inspector = vexor::server::inspector;
namespace protocol = vexor::protocol;

const protocol::header_list request_fields = {
    {"Host", "5f2b9a61c0de.tunnel.example"}, {"User-Agent", "wrk/4.2"}, {"Accept", "*/*"},
    {"Content-Type", "application/json"}, {"Content-Length", "64"}, {"X-Request-Id", "8b1f"}};
const protocol::header_list reply_fields = {
    {"Content-Type", "application/json"}, {"Content-Length", "128"}, {"Cache-Control", "no-store"}};

inspector::exchange_start start_of() {
    inspector::exchange_start start;
    start.visitor = "203.0.113.7";
    start.method = "POST";
    start.target = "/api/items?page=2";
    start.headers = &request_fields;
    return start;
}

// A ring kept full (200 exchanges), so that every record also evicts one, with range(0)
// subscribers that read what is new every 64 exchanges.
void record_small_exchange(benchmark::State& state) {
    inspector::ring_table table(inspector::ring_limits{}, inspector::default_memory);
    auto ring = table.open("5f2b9a61c0de");
    std::vector<std::shared_ptr<inspector::subscription>> readers;
    for (int i = 0; i < state.range(0); ++i) readers.push_back(ring->subscribe([] {}));
    const std::string request_body(64, 'q');
    const std::string reply_body(128, 'r');
    std::size_t n = 0;
    for (auto _ : state) {
        inspector::exchange_recorder recorder(ring, start_of());
        recorder.request_body(request_body);
        recorder.forwarded();
        recorder.reply(200, reply_fields);
        recorder.reply_body(reply_body);
        recorder.answered();
        if (++n % 64 == 0) {
            for (auto& reader : readers) benchmark::DoNotOptimize(reader->take());
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(record_small_exchange)->Arg(0)->Arg(1)->Arg(4);

// A reply of range(0) bytes passed in 64 KiB parts, as a relay reads it: the cost stays that of
// its first 64 KiB.
void record_large_reply(benchmark::State& state) {
    inspector::ring_table table(inspector::ring_limits{}, inspector::default_memory);
    auto ring = table.open("5f2b9a61c0de");
    const std::string part(std::size_t{64} << 10, 'r');
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        inspector::exchange_recorder recorder(ring, start_of());
        recorder.forwarded();
        recorder.reply(200, reply_fields);
        for (std::size_t sent = 0; sent < size; sent += part.size()) recorder.reply_body(part);
        recorder.answered();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(record_large_reply)->Arg(64 << 10)->Arg(1 << 20)->Arg(32 << 20);

// GET /inspect/api/exchanges of a full ring, and one exchange with two 64 KiB bodies.
void api_bodies(benchmark::State& state) {
    inspector::ring_table table(inspector::ring_limits{}, inspector::default_memory);
    auto ring = table.open("5f2b9a61c0de");
    const std::string body(std::size_t{64} << 10, 'b');
    for (int i = 0; i < 200; ++i) {
        inspector::exchange_recorder recorder(ring, start_of());
        recorder.request_body(body);
        recorder.reply(200, reply_fields);
        recorder.reply_body(body);
        recorder.answered();
    }
    const auto records = ring->exchanges(200);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string list = state.range(0) == 0 ? inspector::exchange_list_json("5f2b9a61c0de", records)
                                                     : inspector::exchange_detail_json(*records.front());
        bytes += list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(api_bodies)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();

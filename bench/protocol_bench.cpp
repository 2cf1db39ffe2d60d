// Throughput of the hot protocol paths: message encoding and decoding, next to Base64 alone and a
// plain copy of the same bytes, the floor of any relay; and the cost of one small message.
#include "protocol/base64.hpp"
#include "protocol/base64_impl.hpp"
#include "protocol/message.hpp"
#include "small_messages.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <span>
#include <string>
#include <utility>

namespace {

// Every allocation of the program, so that a benchmark can report how many one operation makes.
std::atomic<std::size_t> allocations{0};

}  // namespace

// None is inlined: the compiler would see malloc paired with delete, and warn.
[[gnu::noinline]] void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace protocol = vexor::protocol;

std::string random_bytes(std::size_t size) {
    std::mt19937 rng(42);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
    return bytes;
}

const protocol::header_list response_headers = {
    {"content-type", "application/octet-stream"}, {"cache-control", "no-store"},
    {"set-cookie", "a=1; Path=/"}, {"set-cookie", "b=2; Path=/"}};

protocol::ProxyResponse response_with_body(std::size_t body_size) {
    return {"3f6c1d2e-0b7a-4f7e-9a51-6a1c5e0f2d11", 200, response_headers,
            protocol::base64_encode(random_bytes(body_size))};
}

// Bytes counted are those of the encoded text, the size that crosses the tunnel.
void encode_message_proxy_response(benchmark::State& state) {
    const protocol::Message message = response_with_body(state.range(0));
    std::size_t text_size = 0;
    for (auto _ : state) {
        std::string text = protocol::encode_message(message);
        text_size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_size));
}

void decode_message_proxy_response(benchmark::State& state) {
    const std::string text = protocol::encode_message(response_with_body(state.range(0)));
    for (auto _ : state) {
        auto message = protocol::decode_message(text);
        if (!message) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void decode_padded_message_proxy_response(benchmark::State& state) {
    std::string buffer = protocol::encode_message(response_with_body(state.range(0)));
    const std::size_t text_size = buffer.size();
    buffer.append(protocol::message_padding, ' ');
    for (auto _ : state) {
        auto message = protocol::decode_padded_message(std::string_view(buffer).substr(0, text_size));
        if (!message) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_size));
}

// Bytes counted are body bytes, the input a request task has in hand.
void encode_proxy_response_body(benchmark::State& state) {
    const std::string body = random_bytes(state.range(0));
    for (auto _ : state) {
        std::string text = protocol::encode_proxy_response("3f6c1d2e-0b7a-4f7e-9a51-6a1c5e0f2d11",
                                                           200, response_headers, body);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void base64_encode_bytes(benchmark::State& state) {
    const std::string bytes = random_bytes(state.range(0));
    for (auto _ : state) {
        std::string text = protocol::base64_encode(bytes);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Bytes counted are decoded bytes, so encode and decode figures compare directly.
void base64_decode_bytes(benchmark::State& state) {
    const std::string text = protocol::base64_encode(random_bytes(state.range(0)));
    for (auto _ : state) {
        auto bytes = protocol::base64_decode(text);
        if (!bytes) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

// Texts to be decoded in place, each destroyed by its decoding: as many copies of one text as
// fill a buffer about the size of the L2 cache (at least one), all restored with the clock
// stopped once each has been used, so that the restoring is neither timed nor, for small texts,
// paid with a pause of the clock per decoding.
class in_place_texts {
public:
    explicit in_place_texts(std::string text)
        : text_(std::move(text)),
          copies_(std::max<std::size_t>(1, (std::size_t{256} << 10) / std::max<std::size_t>(text_.size(), 1))),
          buffer_(copies_ * text_.size() + protocol::message_padding, ' '),
          next_(copies_) {}

    // The next fresh copy; `state` has its clock paused while the copies are restored.
    std::span<char> next(benchmark::State& state) {
        if (next_ == copies_) {
            state.PauseTiming();
            for (std::size_t i = 0; i < copies_; ++i)
                std::memcpy(buffer_.data() + i * text_.size(), text_.data(), text_.size());
            next_ = 0;
            state.ResumeTiming();
        }
        return {buffer_.data() + next_++ * text_.size(), text_.size()};
    }

    std::size_t size() const { return text_.size(); }

private:
    std::string text_;
    std::size_t copies_;
    std::string buffer_;  // the copies, then the decoder's padding
    std::size_t next_;
};

// The fast path of the receive side: the message parsed but for its body, decoded where it lies.
// Bytes counted are those of the text, as for decode_message_proxy_response.
void decode_message_in_place_proxy_response(benchmark::State& state) {
    in_place_texts texts(protocol::encode_message(response_with_body(state.range(0))));
    for (auto _ : state) {
        protocol::body_place body;
        auto message = protocol::decode_message_in_place(texts.next(state), body);
        if (!message || !body.valid) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}

// --- One small message -------------------------------------------------------------------------

using vexor::bench::small_request;
using vexor::bench::small_response;
using vexor::bench::small_websocket_message;

// Allocations per iteration, the figure next to each small-message time.
class allocation_count {
public:
    explicit allocation_count(benchmark::State& state) : state_(state) {}
    ~allocation_count() {
        state_.counters["allocs"] = benchmark::Counter(
            static_cast<double>(allocations.load() - start_), benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    std::size_t start_ = allocations.load();
};

// The receive side of either program: the whole text decoded where it arrived.
void small_decode_in_place(benchmark::State& state, const protocol::Message& message) {
    in_place_texts texts(protocol::encode_message(message));
    allocation_count counted(state);
    for (auto _ : state) {
        protocol::body_place body;
        auto decoded = protocol::decode_message_in_place(texts.next(state), body);
        if (!decoded || !body.valid) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(decoded);
    }
}

void small_decode(benchmark::State& state, const protocol::Message& message) {
    const std::string text = protocol::encode_message(message);
    allocation_count counted(state);
    for (auto _ : state) {
        auto decoded = protocol::decode_message(text);
        if (!decoded) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(decoded);
    }
}

// The send side: the server writes a proxy_request around its body, the client a proxy_response.
void small_encode_request(benchmark::State& state) {
    const auto& m = small_request;
    allocation_count counted(state);
    for (auto _ : state) {
        auto text =
            protocol::encode_proxy_request_around(m.request_id, m.method, m.path, m.headers);
        benchmark::DoNotOptimize(text);
    }
}

void small_encode_response(benchmark::State& state) {
    const auto& m = small_response;
    allocation_count counted(state);
    for (auto _ : state) {
        auto text = protocol::encode_proxy_response_around(m.request_id, m.status, m.headers);
        benchmark::DoNotOptimize(text);
    }
}

BENCHMARK_CAPTURE(small_decode_in_place, proxy_request, protocol::Message(small_request));
BENCHMARK_CAPTURE(small_decode_in_place, proxy_response, protocol::Message(small_response));
BENCHMARK_CAPTURE(small_decode_in_place, websocket_message,
                  protocol::Message(small_websocket_message));
BENCHMARK_CAPTURE(small_decode, proxy_request, protocol::Message(small_request));
BENCHMARK_CAPTURE(small_decode, proxy_response, protocol::Message(small_response));
BENCHMARK(small_encode_request);
BENCHMARK(small_encode_response);

// Bytes counted are decoded bytes, as for base64_decode_bytes.
void base64_decode_in_place(benchmark::State& state) {
    in_place_texts texts(protocol::base64_encode(random_bytes(state.range(0))));
    for (auto _ : state) {
        auto size = protocol::base64_decode_in_place(texts.next(state));
        if (!size) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

// Bytes counted are the bytes copied; the destination is written once before timing.
void memcpy_bytes(benchmark::State& state) {
    const std::string bytes = random_bytes(state.range(0));
    std::string copy(bytes.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Each implementation on its own, into a buffer kept across iterations: the codec's speed without
// the allocation and zero-filling of a fresh result.
void base64_encode_with(benchmark::State& state, const protocol::detail::base64_codec& codec) {
    const std::string bytes = random_bytes(state.range(0));
    std::string text(protocol::base64_encoded_size(bytes.size()), '\0');
    for (auto _ : state) {
        codec.encode(bytes, text.data());
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void base64_decode_with(benchmark::State& state, const protocol::detail::base64_codec& codec) {
    const std::string text = protocol::base64_encode(random_bytes(state.range(0)));
    std::string bytes(protocol::detail::base64_decoded_size(text), '\0');
    for (auto _ : state) {
        if (!codec.decode(text, bytes.data())) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

constexpr std::int64_t codec_sizes[] = {1 << 10, 1 << 20, 32 << 20};

// base64_encode/<implementation>/<bytes>, for the implementations this CPU runs.
void register_codec_benchmarks() {
    for (const auto& codec : protocol::detail::base64_codecs()) {
        if (!codec.supported()) continue;
        const std::string name(codec.name);
        auto* encode = benchmark::RegisterBenchmark(("base64_encode/" + name).c_str(),
                                                    base64_encode_with, codec);
        auto* decode = benchmark::RegisterBenchmark(("base64_decode/" + name).c_str(),
                                                    base64_decode_with, codec);
        for (std::int64_t size : codec_sizes) {
            encode->Arg(size);
            decode->Arg(size);
        }
    }
}

// A small response, a large one, and the largest the benchmarks relay; the largest also lies
// beyond what a decoding thread keeps allocated between messages.
void body_sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(1 << 10)->Arg(1 << 20)->Arg(32 << 20);
}

BENCHMARK(encode_message_proxy_response)->Apply(body_sizes);
BENCHMARK(decode_message_proxy_response)->Apply(body_sizes);
BENCHMARK(decode_padded_message_proxy_response)->Apply(body_sizes);
BENCHMARK(decode_message_in_place_proxy_response)->Apply(body_sizes);
BENCHMARK(encode_proxy_response_body)->Apply(body_sizes);
BENCHMARK(base64_encode_bytes)->Apply(body_sizes);
BENCHMARK(base64_decode_bytes)->Apply(body_sizes);
BENCHMARK(base64_decode_in_place)->Apply(body_sizes);
BENCHMARK(memcpy_bytes)->Apply(body_sizes);

}  // namespace

int main(int argc, char** argv) {
    register_codec_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

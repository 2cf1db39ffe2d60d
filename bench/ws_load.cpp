// WebSocket load driver: many connections to an echo application, each keeping a window of small
// text messages in flight, measuring messages per second and round-trip percentiles.
//
//   ws_load ADDR PORT HOST [--connections N] [--window W] [--seconds S] [--size BYTES]
//       prints "messages_per_second X p50_us X p99_us X messages X" once S seconds have passed
//   ws_load ADDR PORT HOST --hold N
//       opens N connections, checks one echo on each, prints "open N", and holds them until
//       SIGTERM or SIGINT
//
// HOST is the Host header of the handshake, which picks the tunnel on a tunnel server. Each
// connection waits for the application's greeting (bench/echo_app) before it sends.
#include "common/console.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using ws_stream = websocket::stream<beast::tcp_stream>;

struct settings {
    tcp::endpoint endpoint;
    std::string host;
    int connections = 1;
    int window = 16;
    double seconds = 5;
    std::size_t size = 64;
    int hold = 0;
};

// What every connection shares; the driver runs on one thread, so no locking.
struct run_state {
    explicit run_state(asio::io_context& io) : io(io), start_gate(io) {
        start_gate.expires_at(clock_type::time_point::max());
    }
    asio::io_context& io;
    asio::steady_timer start_gate;  // cancelled once every connection is open
    int open = 0;
    int finished = 0;
    clock_type::time_point deadline;
    std::vector<std::uint32_t> round_trips_ns;
    std::string failure;
};

// A message whose first 16 characters are its sequence number, so a lost or reordered echo shows.
std::string payload(std::uint64_t sequence, std::size_t size) {
    char head[17];
    std::snprintf(head, sizeof head, "%016llx", static_cast<unsigned long long>(sequence));
    std::string text(std::max<std::size_t>(size, 16), 'x');
    std::copy_n(head, 16, text.begin());
    return text;
}

asio::awaitable<void> open_stream(ws_stream& ws, const settings& config) {
    co_await beast::get_lowest_layer(ws).async_connect(config.endpoint, asio::use_awaitable);
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    co_await ws.async_handshake(config.host, "/", asio::use_awaitable);
    ws.text(true);
    // Messages sent before the far end is listening may be dropped by a tunnel; the echo
    // application's greeting says when it is.
    beast::flat_buffer greeting;
    co_await ws.async_read(greeting, asio::use_awaitable);
}

void check_echo(const beast::flat_buffer& buffer, std::uint64_t sequence, std::size_t size) {
    const std::string expected = payload(sequence, size);
    const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (got != expected)
        throw std::runtime_error("echo out of order or altered: expected " +
                                 expected.substr(0, 16) + ", got " +
                                 std::string(got.substr(0, 16)) + " (" +
                                 std::to_string(got.size()) + " bytes)");
}

asio::awaitable<void> drive(run_state& state, const settings& config) {
    ws_stream ws(co_await asio::this_coro::executor);
    co_await open_stream(ws, config);
    if (++state.open == config.connections) {
        state.deadline = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                 std::chrono::duration<double>(config.seconds));
        state.start_gate.cancel();
    } else {
        co_await state.start_gate.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    std::deque<clock_type::time_point> sent_at;
    std::uint64_t next_sent = 0;
    std::uint64_t next_received = 0;
    for (int i = 0; i < config.window; ++i) {
        sent_at.push_back(clock_type::now());
        co_await ws.async_write(asio::buffer(payload(next_sent++, config.size)),
                                asio::use_awaitable);
    }
    beast::flat_buffer buffer;
    for (;;) {
        co_await ws.async_read(buffer, asio::use_awaitable);
        const auto now = clock_type::now();
        check_echo(buffer, next_received++, config.size);
        buffer.clear();
        if (now >= state.deadline) break;
        state.round_trips_ns.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent_at.front()).count()));
        sent_at.pop_front();
        sent_at.push_back(clock_type::now());
        co_await ws.async_write(asio::buffer(payload(next_sent++, config.size)),
                                asio::use_awaitable);
    }
    if (++state.finished == config.connections) state.io.stop();
}

asio::awaitable<void> hold(run_state& state, const settings& config) {
    ws_stream ws(co_await asio::this_coro::executor);
    co_await open_stream(ws, config);
    co_await ws.async_write(asio::buffer(payload(0, config.size)), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    check_echo(buffer, 0, config.size);
    buffer.clear();
    if (++state.open == config.hold) vexor::print_out("open " + std::to_string(config.hold));
    // Reading keeps the connection answering pings until the process ends.
    co_await ws.async_read(buffer, asio::use_awaitable);
    throw std::runtime_error("a held connection closed");
}

auto record_failure(run_state& state) {
    return [&state](std::exception_ptr failure) {
        if (!failure || !state.failure.empty()) return;
        state.failure = vexor::describe_failure(failure);
        state.io.stop();
    };
}

std::uint32_t percentile(std::vector<std::uint32_t>& values, double fraction) {
    if (values.empty()) return 0;
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                     values.end());
    return values[index];
}

settings parse(int argc, char** argv) {
    if (argc < 4) throw std::invalid_argument("usage: ws_load ADDR PORT HOST [options]");
    settings config;
    config.endpoint = {asio::ip::make_address(argv[1]),
                       static_cast<unsigned short>(std::stoi(argv[2]))};
    config.host = argv[3];
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--connections") config.connections = std::stoi(value);
        else if (name == "--window") config.window = std::stoi(value);
        else if (name == "--seconds") config.seconds = std::stod(value);
        else if (name == "--size") config.size = std::stoul(value);
        else if (name == "--hold") config.hold = std::stoi(value);
        else throw std::invalid_argument("unknown option " + std::string(name));
    }
    if ((argc - 4) % 2 != 0) throw std::invalid_argument("an option lacks its value");
    if (config.connections < 1 || config.window < 1 || config.hold < 0)
        throw std::invalid_argument("connections and window must be positive");
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    settings config;
    try {
        config = parse(argc, argv);
    } catch (const std::exception& error) {
        vexor::print_err(std::string("ws_load: ") + error.what());
        return 2;
    }

    asio::io_context io(1);
    run_state state(io);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    if (config.hold > 0) {
        for (int i = 0; i < config.hold; ++i)
            asio::co_spawn(io, hold(state, config), record_failure(state));
        signals.async_wait([&io](boost::system::error_code, int) { io.stop(); });
        io.run();
        if (!state.failure.empty()) {
            vexor::print_err("ws_load: " + state.failure);
            return 1;
        }
        return 0;
    }

    for (int i = 0; i < config.connections; ++i)
        asio::co_spawn(io, drive(state, config), record_failure(state));
    io.run();
    if (!state.failure.empty()) {
        vexor::print_err("ws_load: " + state.failure);
        return 1;
    }
    const std::size_t messages = state.round_trips_ns.size();
    const double rate = static_cast<double>(messages) / config.seconds;
    const double p50 = percentile(state.round_trips_ns, 0.50) / 1000.0;
    const double p99 = percentile(state.round_trips_ns, 0.99) / 1000.0;
    char line[160];
    std::snprintf(line, sizeof line, "messages_per_second %.0f p50_us %.1f p99_us %.1f messages %zu",
                  rate, p50, p99, messages);
    vexor::print_out(line);
    return 0;
}

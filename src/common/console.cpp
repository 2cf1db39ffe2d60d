// Console output shared by every task; one mutex keeps each line whole and the queued lines in
// order.
#include "common/console.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include <cstdio>
#include <mutex>
#include <string>

namespace vexor {
namespace {

// Queued lines beyond this are written at once rather than held for the loop.
constexpr std::size_t max_queued = std::size_t{64} << 10;

// The longest a queued line waits.
constexpr std::chrono::milliseconds max_delay{100};

// The console's lock and the lines queued for standard output, guarded by it.
struct console_state {
    std::mutex mutex;
    std::string queued;
    bool flush_armed = false;
};

console_state& console() {
    static console_state state;
    return state;
}

// Writes the queued lines; called with the lock held.
void write_queued(console_state& state) {
    if (state.queued.empty()) return;
    std::fwrite(state.queued.data(), 1, state.queued.size(), stdout);
    std::fflush(stdout);
    state.queued.clear();
}

void write_line(std::FILE* stream, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    console_state& state = console();
    std::lock_guard lock(state.mutex);
    if (stream == stdout) write_queued(state);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void print_out(std::string_view line) { write_line(stdout, line); }

void queue_out(std::string_view line, const boost::asio::any_io_executor& loop) {
    console_state& state = console();
    bool arm = false;
    {
        std::lock_guard lock(state.mutex);
        state.queued.append(line);
        state.queued.push_back('\n');
        if (state.queued.size() >= max_queued) {
            write_queued(state);
        } else if (!state.flush_armed) {
            state.flush_armed = arm = true;
        }
    }
    if (!arm) return;
    // A busy loop finishes a request every few microseconds; flushing after each would cost a
    // write per request, so the lines of the next few milliseconds share one.
    auto timer = std::make_shared<boost::asio::steady_timer>(loop, max_delay);
    timer->async_wait([timer](const boost::system::error_code&) { flush_out(); });
}

void flush_out() {
    console_state& state = console();
    std::lock_guard lock(state.mutex);
    state.flush_armed = false;
    write_queued(state);
}

void print_err(std::string_view line) { write_line(stderr, line); }

std::string count_of(std::size_t count, std::string_view noun) {
    std::string text = std::to_string(count);
    text += ' ';
    text += noun;
    if (count != 1) text += 's';
    return text;
}

std::string describe_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 0xF];
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace vexor

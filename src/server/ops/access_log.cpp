// Formatting and printing the server's log lines: appended piece by piece, digits by
// std::to_chars, a request's line into a buffer that its thread reuses.
#include "server/ops/access_log.hpp"

#include "common/console.hpp"
#include "common/utc_time.hpp"

#include <charconv>

namespace vexor::server {
namespace {

// Appends `value` in decimal.
void append_number(std::string& out, std::uint64_t value) {
    char digits[20];
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Appends a duration in milliseconds with one decimal: "2.5".
void append_milliseconds(std::string& out, std::chrono::steady_clock::duration duration) {
    const double ms = std::chrono::duration<double, std::milli>(duration).count();
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, ms, std::chars_format::fixed, 1);
    // Only a duration of absurd length fails to fit; the line still says something true.
    if (ec == std::errc{}) {
        out.append(text, end);
    } else {
        out += "huge";
    }
}

// Appends access_line(when, record).
void append_access_line(std::string& out, std::chrono::system_clock::time_point when,
                        const access_record& record) {
    append_utc_time(out, when);
    out += ' ';
    out += record.tunnel;
    out += ' ';
    out += printable(record.method);
    out += ' ';
    out += printable(record.target);
    out += ' ';
    append_number(out, record.status);
    out += ' ';
    append_number(out, record.bytes);
    out += ' ';
    append_milliseconds(out, record.duration);
    out += "ms";
    if (!record.visitor.empty()) {
        out += ' ';
        out += record.visitor;
    }
    if (!record.via.empty()) {
        out += " via ";
        out += printable(record.via);
    }
}

}  // namespace

std::string log_time(std::chrono::system_clock::time_point when) { return utc_time(when); }

std::string access_line(std::chrono::system_clock::time_point when, const access_record& record) {
    std::string line;
    append_access_line(line, when, record);
    return line;
}

std::string tunnel_line(std::chrono::system_clock::time_point when, std::string_view tunnel,
                        std::string_view event) {
    std::string line = log_time(when);
    line += ' ';
    line += tunnel;
    line += ' ';
    line += event;
    return line;
}

void log_access(const access_record& record, const boost::asio::any_io_executor& loop) {
    // Each thread writes its lines in a buffer of its own, which queue_out copies from; one that
    // an unusually long target has grown is let go.
    constexpr std::size_t kept_capacity = 4096;
    thread_local std::string line;
    line.clear();
    append_access_line(line, std::chrono::system_clock::now(), record);
    queue_out(line, loop);
    if (line.capacity() > kept_capacity) line = std::string();
}

void log_tunnel_event(std::string_view tunnel, std::string_view event) {
    print_out(tunnel_line(std::chrono::system_clock::now(), tunnel, event));
}

}  // namespace vexor::server

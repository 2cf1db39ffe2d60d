// Formatting and printing the server's log lines: appended piece by piece, digits by
// std::to_chars, a request's line into a buffer that its thread reuses.
#include "server/access_log.hpp"

#include "common/console.hpp"

#include <charconv>

namespace vexor::server {
namespace {

// Appends `value` in decimal.
void append_number(std::string& out, std::uint64_t value) {
    char digits[20];
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Writes the last `width` decimal digits of `value`, with leading zeros, to the `width` bytes
// that end at `end`.
void put_digits(char* end, unsigned value, int width) {
    for (; width > 0; --width, value /= 10) *--end = static_cast<char>('0' + value % 10);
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

// Appends log_time(when).
void append_log_time(std::string& out, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // In milliseconds first: the day that holds the clock's earliest instant starts before what
    // its nanoseconds can count.
    const auto millis = floor<milliseconds>(when);
    const auto day = floor<days>(millis);
    const year_month_day date(day);
    const hh_mm_ss time(millis - day);
    char text[] = "YYYY-MM-DDThh:mm:ss.sssZ";
    // The clock's range (years 1677 to 2262) leaves every year four digits and positive.
    put_digits(text + 4, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    put_digits(text + 7, static_cast<unsigned>(date.month()), 2);
    put_digits(text + 10, static_cast<unsigned>(date.day()), 2);
    put_digits(text + 13, static_cast<unsigned>(time.hours().count()), 2);
    put_digits(text + 16, static_cast<unsigned>(time.minutes().count()), 2);
    put_digits(text + 19, static_cast<unsigned>(time.seconds().count()), 2);
    put_digits(text + 23, static_cast<unsigned>(time.subseconds().count()), 3);
    out.append(text, sizeof text - 1);
}

// Appends access_line(when, record).
void append_access_line(std::string& out, std::chrono::system_clock::time_point when,
                        const access_record& record) {
    append_log_time(out, when);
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
}

}  // namespace

std::string log_time(std::chrono::system_clock::time_point when) {
    std::string text;
    append_log_time(text, when);
    return text;
}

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

// Formatting and printing the server's log lines.
#include "server/access_log.hpp"

#include "common/console.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace vexor::server {

std::string log_time(std::chrono::system_clock::time_point when) {
    const auto since_epoch = when.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::time_t t = seconds.count();
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[96];  // room for any int in every field, so nothing is ever cut
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

std::string access_line(std::chrono::system_clock::time_point when, const access_record& record) {
    const double ms = std::chrono::duration<double, std::milli>(record.duration).count();
    char duration[64];
    const auto [end, ec] =
        std::to_chars(duration, duration + sizeof duration, ms, std::chars_format::fixed, 1);
    // Only a duration of absurd length fails to fit; the line still says something true.
    const std::string_view shown =
        ec == std::errc{} ? std::string_view(duration, static_cast<std::size_t>(end - duration))
                          : std::string_view("huge");
    std::string line = log_time(when);
    line += ' ';
    line += record.tunnel;
    line += ' ';
    line += printable(record.method);
    line += ' ';
    line += printable(record.target);
    line += ' ';
    line += std::to_string(record.status);
    line += ' ';
    line += std::to_string(record.bytes);
    line += ' ';
    line += shown;
    line += "ms";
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
    queue_out(access_line(std::chrono::system_clock::now(), record), loop);
}

void log_tunnel_event(std::string_view tunnel, std::string_view event) {
    print_out(tunnel_line(std::chrono::system_clock::now(), tunnel, event));
}

}  // namespace vexor::server

// Formatting and printing the server's log lines.
#include "server/access_log.hpp"

#include "common/console.hpp"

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
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

std::string access_line(std::chrono::system_clock::time_point when, const access_record& record) {
    const double ms = std::chrono::duration<double, std::milli>(record.duration).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1fms", ms);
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
    line += duration;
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

void log_access(const access_record& record) {
    print_out(access_line(std::chrono::system_clock::now(), record));
}

void log_tunnel_event(std::string_view tunnel, std::string_view event) {
    print_out(tunnel_line(std::chrono::system_clock::now(), tunnel, event));
}

}  // namespace vexor::server

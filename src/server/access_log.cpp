// Formatting and printing the server's log lines.
#include "server/access_log.hpp"

#include "common/console.hpp"
#include "common/utc_time.hpp"

#include <charconv>

namespace vexor::server {

std::string log_time(std::chrono::system_clock::time_point when) { return utc_time(when); }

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

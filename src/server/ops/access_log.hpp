// The server's log lines: one per relayed request, one per tunnel connect and disconnect.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexor::server {

/// One relayed request, as the access log records it.
struct access_record {
    std::string_view tunnel;  // the tunnel name
    std::string_view method;
    std::string_view target;  // path and query as the visitor sent them
    unsigned status = 0;
    std::uint64_t bytes = 0;  // body bytes sent to the visitor
    std::chrono::steady_clock::duration duration{};
    std::string_view via = {};  // the node the request went on to; "" when served here
    std::string_view visitor = {};  // the visitor's address; "" when not known
};

/// The UTC time in ISO 8601 with milliseconds: 2026-12-16T07:07:16.123Z.
std::string log_time(std::chrono::system_clock::time_point when);

/// "<time> <tunnel> <method> <target> <status> <bytes> <ms>ms", then " <visitor>" when it is
/// known and " via <node>" for a request relayed to another node; control characters in the
/// visitor's method and target are escaped.
std::string access_line(std::chrono::system_clock::time_point when, const access_record& record);

/// "<time> <tunnel> <event>", for tunnel connects, disconnects and refusals.
std::string tunnel_line(std::chrono::system_clock::time_point when, std::string_view tunnel,
                        std::string_view event);

/// Queues the access line of `record` for standard output; it goes out within 100 ms, with the
/// other lines queued meanwhile (`loop`, the caller's executor, runs the timer).
void log_access(const access_record& record, const boost::asio::any_io_executor& loop);

/// Prints a tunnel line now, on standard output.
void log_tunnel_event(std::string_view tunnel, std::string_view event);

}  // namespace vexor::server

// Times as people and programs read them: UTC in RFC 3339 (ISO 8601) with milliseconds.
#pragma once

#include <chrono>
#include <string>

namespace vexor {

/// `when` in UTC as RFC 3339 with milliseconds: 2026-12-16T07:07:16.123Z.
std::string utc_time(std::chrono::system_clock::time_point when);

/// Appends utc_time(when) to `out`, for lines built piece by piece.
void append_utc_time(std::string& out, std::chrono::system_clock::time_point when);

}  // namespace vexor

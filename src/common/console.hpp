// Whole-line console output: standard output flushed at every line (or batch of queued lines),
// standard error unbuffered.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace vexor {

/// Writes `line` and a newline to standard output and flushes; lines never interleave. Lines
/// still queued by queue_out go first.
void print_out(std::string_view line);

/// Queues `line` and a newline for standard output, to be written with the other lines queued
/// meanwhile in one write: 100 ms after the first of them (a timer on `loop`), at the next
/// print_out or flush_out, or at once when 64 KiB are queued. Lines stay whole and in order.
void queue_out(std::string_view line, const boost::asio::any_io_executor& loop);

/// Writes every line queue_out holds, now.
void flush_out();

/// Writes `line` and a newline to standard error in one write; lines never interleave.
void print_err(std::string_view line);

/// The text of an exception that escaped a task: its what(), or "unknown error".
std::string describe_failure(const std::exception_ptr& failure);

/// A co_spawn completion handler that turns an escaped exception into one line on standard
/// error: `prefix` and the exception's text.
inline auto print_failure(std::string prefix) {
    return [prefix = std::move(prefix)](std::exception_ptr failure) {
        if (failure) print_err(prefix + describe_failure(failure));
    };
}

/// `count` and `noun` for a line of text, the noun with an "s" unless the count is one:
/// "1 tunnel", "0 tunnels", "2 tunnels".
std::string count_of(std::size_t count, std::string_view noun);

/// `text` for the console: control characters, which could forge lines or drive the terminal,
/// are shown as \xNN escapes.
std::string printable(std::string_view text);

}  // namespace vexor

// The inspector's command line options: whether to record, how much, and the operator's secret.
#pragma once

#include "server/inspector/tunnel_ring.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace vexor::server::inspector {

/// Least and most --inspect-keep; least and most --inspect-memory.
inline constexpr std::size_t least_keep = 1;
inline constexpr std::size_t largest_keep = 100000;
inline constexpr std::uint64_t least_memory = std::uint64_t{1} << 20;
inline constexpr std::uint64_t largest_memory = std::uint64_t{1} << 40;

/// Whether recording is on and how it is bounded.
enum class recording { off, on };

/// What the inspector's options set.
struct inspect_settings {
    recording mode = recording::off;  // --inspect
    std::size_t keep = default_keep;  // --inspect-keep: exchanges, and WebSockets, per tunnel
    std::uint64_t memory = default_memory;  // --inspect-memory: bytes of records, server-wide
    std::string admin_secret_file;          // --admin-secret-file; empty: no operator login

    bool enabled() const { return mode == recording::on; }
};

/// Adds --inspect, --inspect-keep, --inspect-memory and --admin-secret-file to `app`, which
/// writes them into `settings` as it parses; the last three need --inspect.
void add_inspect_options(CLI::App& app, inspect_settings& settings);

}  // namespace vexor::server::inspector

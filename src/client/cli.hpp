// The command line: what the user asked for, and the server URL that `start` connects to.
#pragma once

#include "common/command_line.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexor::client {

/// `vexor start PORT [--server SERVER] [--server-port SERVER_PORT]`.
struct Start {
    std::uint16_t port = 0;
    std::string server;
    std::optional<std::uint16_t> server_port;
};

/// `vexor status`.
struct Status {};

/// `vexor logout`.
struct Logout {};

/// `vexor version`.
struct Version {};

/// Exactly one command.
using Commands = std::variant<Start, Status, Logout, Version>;

/// The parsed command line.
struct Args {
    Commands command;
};

/// The program's version line, "vexor " and the project's version, as `version` and `--version`
/// print it.
std::string_view version_line();

/// Host name of the production tunnel server (a build setting).
std::string_view production_host();

/// The default of --server: "wss://" and the production host.
std::string default_server_url();

/// Parses the arguments that follow the program name.
std::variant<Args, cli_exit> parse_args(const std::vector<std::string>& args);

/// Decimal port: digits only, 0..65535; nothing for anything else ("+5", "-1", "0x10", "").
std::optional<std::uint16_t> parse_port(std::string_view text);

/// The URL `start` uses: `persist_server_url` (when present) replaces `server`; with a
/// `server_port`, scheme and host are kept (anything from the host's first ':' on is dropped, or
/// for a host that begins with '[', anything after its first ']') and the port appended; a URL
/// that is neither ws:// nor wss:// gets the production host.
std::string resolve_server_url(std::string_view server, std::optional<std::uint16_t> server_port,
                               const std::optional<std::string>& persist_server_url);

/// As above with PERSIST_SERVER_URL from the environment (ignored unless valid UTF-8).
std::string resolve_server_url(std::string_view server, std::optional<std::uint16_t> server_port);

}  // namespace vexor::client

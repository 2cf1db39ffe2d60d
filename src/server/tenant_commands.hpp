// The server's commands that print what goes into a tenants file; they run instead of the
// server, before its options are read.
#pragma once

#include "common/command_line.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vexor::server {

/// When `args` (what follows the program's name) start with a command, runs it on standard input
/// and returns what to print and the exit status; nothing when they do not.
/// - `tenant-hash` reads a token and prints the line that names it in a tenants file,
///   `token_sha256 = "<hex>"`, and a comment with the tunnel name derived from it (as long as
///   `--name-length DIGITS` says, the server's option of that name); no token or an invalid one
///   is exit status 2.
/// - `hash-password` reads one password (a line; from a terminal, without echoing it) and prints
///   its Argon2id hash for a `basic_auth` entry; no password is exit status 2.
/// Each takes -h or --help; tenant-hash also --name-length, and neither anything else.
std::optional<cli_exit> run_tenant_command(const std::vector<std::string>& args);

}  // namespace vexor::server

// What both programs do with a command line the parser answered by itself (help, version, a
// usage error).
#pragma once

#include <string>

namespace CLI {
class App;
class Error;
}  // namespace CLI

namespace vexor {

/// Exit status of every usage error.
inline constexpr int usage_error_status = 2;

/// The parser answered by itself (help, version, usage error): print `out` and `err` as they are,
/// then exit with `status` (0 or 2).
struct cli_exit {
    int status = 0;
    std::string out;
    std::string err;
};

/// The parser's answer to `error`, its many exit codes folded into 0 and usage_error_status.
cli_exit to_cli_exit(const CLI::App& app, const CLI::Error& error);

/// Prints `exit`'s texts on standard output and standard error and returns its status.
int finish(const cli_exit& exit);

}  // namespace vexor

// What both programs do with a command line the parser answered by itself (help, version, a
// usage error), and how their help shows an option.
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

/// Makes the help of `app` and of the commands added to it afterwards show each option as its
/// names, one placeholder (its type name) and its text: none of the parser's notes on what an
/// option needs or requires run into the placeholder. A validator's description would still be
/// appended to the type name, so validators given to such an app carry none.
void use_plain_help(CLI::App& app);

/// Prints `exit`'s texts on standard output and standard error and returns its status.
int finish(const cli_exit& exit);

}  // namespace vexor

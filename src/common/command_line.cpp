// Turning the command-line parser's own answers into output and an exit status.
#include "common/command_line.hpp"

#include "common/console.hpp"

#include <CLI/CLI.hpp>

#include <sstream>
#include <string_view>

namespace vexor {
namespace {

// Prints the parser's text, which already ends its lines, line for line.
void print_text(void (*print)(std::string_view), std::string_view text) {
    if (text.empty()) return;
    if (text.ends_with('\n')) text.remove_suffix(1);
    print(text);
}

}  // namespace

cli_exit to_cli_exit(const CLI::App& app, const CLI::Error& error) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = app.exit(error, out, err);
    return {code == 0 ? 0 : usage_error_status, out.str(), err.str()};
}

int finish(const cli_exit& exit) {
    print_text(print_out, exit.out);
    print_text(print_err, exit.err);
    return exit.status;
}

}  // namespace vexor

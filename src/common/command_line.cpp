// Turning the command-line parser's own answers into output and an exit status.
#include "common/command_line.hpp"

#include "common/console.hpp"

#include <CLI/CLI.hpp>

#include <memory>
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

// The parser's own formatter, but an option shows only its type name after its names: the
// "REQUIRED", "Needs: ..." and "Excludes: ..." it would add read as part of the syntax.
class plain_help final : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* option) const override {
        if (option->get_type_size() == 0 || option->get_type_name().empty()) return {};
        return " " + option->get_type_name();
    }
};

}  // namespace

void use_plain_help(CLI::App& app) { app.formatter(std::make_shared<plain_help>()); }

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

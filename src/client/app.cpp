// The main task that dispatches the parsed command, run on the shared runtime.
#include "client/app.hpp"

#include "client/cli.hpp"
#include "client/commands.hpp"
#include "client/config.hpp"
#include "client/reconnect.hpp"
#include "common/asio_aliases.hpp"
#include "common/console.hpp"
#include "common/runtime.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vexor::client {
namespace {

// Runs one command from argument parsing to exit status. run_app passes the runtime a function
// that starts main_task, which parses the arguments and either ends with the parser's own outcome
// or carries out the chosen command. Errors that end a command go through report, which prints
// them and picks the status.
constexpr int exit_error = 1;
constexpr int exit_immediate = exit_no_runtime;

// The line and status for an error that ends the main task.
int report(const boost::system::error_code& ec) {
    if (ec == config_error::no_home_directory) {
        print_err("Failed to get home directory");
        return exit_immediate;
    }
    print_err("Error: " + ec.message());
    return exit_error;
}

int status_of(const boost::system::result<void>& result) {
    return result ? 0 : report(result.error());
}

// Takes both parameters by value so that the coroutine frame owns them; references could dangle
// once the lambda that started it returns.
asio::awaitable<int> main_task(std::vector<std::string> args, worker_set workers) {
    auto parsed = parse_args(args);
    if (const auto* exit = std::get_if<cli_exit>(&parsed)) co_return finish(*exit);
    const Commands& command = std::get<Args>(parsed).command;

    if (const auto* start = std::get_if<Start>(&command)) {
        std::string server_url = resolve_server_url(start->server, start->server_port);
        // Has to precede the move of server_url below, since a newly generated token is stored
        // together with that URL.
        auto token = resolve_token(server_url);
        if (!token) co_return report(token.error());
        co_await run_with_reconnect(workers.next(), std::move(server_url), start->port,
                                    std::move(*token));
        co_return 0;
    }
    if (std::holds_alternative<Status>(command)) co_return status_of(run_status());
    if (std::holds_alternative<Logout>(command)) co_return status_of(run_logout());
    print_out(version_line());
    co_return 0;
}

}  // namespace

int run_app(int argc, char** argv) {
    // Skips the program name; with argc 0 the range stays empty instead of starting past its end.
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    return run_runtime(0, [&args](worker_set workers) {
        return main_task(std::move(args), std::move(workers));
    });
}

}  // namespace vexor::client

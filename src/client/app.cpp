// The runtime (worker threads plus the calling thread) and the main task that dispatches the
// parsed command.
#include "client/app.hpp"

#include "client/cli.hpp"
#include "client/commands.hpp"
#include "client/config.hpp"
#include "client/console.hpp"
#include "client/reconnect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexor {
namespace {

namespace asio = boost::asio;

constexpr int exit_error = 1;
constexpr int exit_immediate = 101;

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

// Prints the parser's text, which already ends its lines, line for line.
void print_text(void (*print)(std::string_view), std::string_view text) {
    if (text.empty()) return;
    if (text.ends_with('\n')) text.remove_suffix(1);
    print(text);
}

asio::awaitable<int> main_task(std::vector<std::string> args, asio::any_io_executor workers) {
    auto parsed = parse_args(args);
    if (const auto* exit = std::get_if<cli_exit>(&parsed)) {
        print_text(print_out, exit->out);
        print_text(print_err, exit->err);
        co_return exit->status;
    }
    const Commands& command = std::get<Args>(parsed).command;

    if (const auto* start = std::get_if<Start>(&command)) {
        std::string server_url = resolve_server_url(start->server, start->server_port);
        auto token = resolve_token(server_url);
        if (!token) co_return report(token.error());
        co_await run_with_reconnect(workers, std::move(server_url), start->port,
                                    std::move(*token));
        co_return 0;
    }
    if (std::holds_alternative<Status>(command)) co_return status_of(run_status());
    if (std::holds_alternative<Logout>(command)) co_return status_of(run_logout());
    print_out(version_line);
    co_return 0;
}

}  // namespace

int run_app(int argc, char** argv) {
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    // Declared so that the workers' leftovers are destroyed while the main context still exists.
    std::optional<asio::io_context> main_context;
    std::optional<asio::io_context> workers;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    std::vector<std::thread> threads;
    auto stop_workers = [&] {
        keep_running.reset();
        if (workers) workers->stop();
        for (std::thread& thread : threads) thread.join();
        threads.clear();
    };

    try {
        main_context.emplace(1);
        workers.emplace();
        keep_running.emplace(workers->get_executor());
        const unsigned count = std::max(1u, std::thread::hardware_concurrency());
        threads.reserve(count);
        for (unsigned i = 0; i < count; ++i) threads.emplace_back([&workers] { workers->run(); });
    } catch (const std::exception& e) {
        print_err(std::string("Failed building the Runtime: ") + e.what());
        stop_workers();
        return exit_immediate;
    }

    int status = exit_error;
    asio::co_spawn(*main_context,
                   main_task(std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
                             workers->get_executor()),
                   [&status](std::exception_ptr error, int result) {
                       if (!error) {
                           status = result;
                           return;
                       }
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           print_err(std::string("Error: ") + e.what());
                       } catch (...) {
                           print_err("Error: unknown failure");
                       }
                       status = exit_error;
                   });
    main_context->run();

    // Whatever still runs on the workers is dropped, not awaited: stop the threads, then destroy
    // the pending work with the context.
    stop_workers();
    workers.reset();
    return status;
}

}  // namespace vexor

// Worker threads around one io_context, and the main task on a context of its own.
#include "common/runtime.hpp"

#include "common/console.hpp"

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

namespace asio = boost::asio;

int run_runtime(const main_task_fn& main_task) {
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
        return exit_no_runtime;
    }

    int status = 1;
    asio::co_spawn(*main_context, main_task(workers->get_executor()),
                   [&status](std::exception_ptr error, int result) {
                       if (!error) {
                           status = result;
                           return;
                       }
                       print_err("Error: " + describe_failure(error));
                       status = 1;
                   });
    main_context->run();

    // Whatever still runs on the workers is dropped, not awaited: stop the threads, then destroy
    // the pending work with the context.
    stop_workers();
    workers.reset();
    return status;
}

}  // namespace vexor

// Worker threads with an io_context each, and the main task on a context of its own.
#include "common/runtime.hpp"

#include "common/console.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>

namespace vexor {

namespace asio = boost::asio;

namespace {

// Sets up the reactor of `context` (an epoll, an eventfd and a timer descriptor) now, while
// descriptors are to be had: left to the first socket or timer of its thread, it would fail once
// they have run out, and its exception would end the program.
void set_up_reactor(asio::io_context& context) { asio::steady_timer timer(context); }

}  // namespace

worker_set::executor_type worker_set::next() const {
    assert(shared_ && !shared_->workers.empty());
    const std::size_t turn = shared_->turn.fetch_add(1, std::memory_order_relaxed);
    return shared_->workers[turn % shared_->workers.size()]->get_executor();
}

std::size_t worker_set::size() const { return shared_ ? shared_->workers.size() : 0; }

worker_set::executor_type worker_set::at(std::size_t index) const {
    assert(shared_ && index < shared_->workers.size());
    return shared_->workers[index]->get_executor();
}

bool running_on(const asio::any_io_executor& executor) {
    const auto* own = executor.target<asio::io_context::executor_type>();
    return own && own->running_in_this_thread();
}

int run_runtime(unsigned threads, const main_task_fn& main_task) {
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());

    // Declared so that the workers' leftovers are destroyed while the main context still exists.
    std::optional<asio::io_context> main_context;
    worker_set::contexts workers;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    std::vector<std::thread> running;
    auto stop_workers = [&] {
        keep_running.clear();
        for (auto& context : workers.workers) context->stop();
        for (std::thread& thread : running) thread.join();
        running.clear();
    };

    try {
        main_context.emplace(1);
        workers.workers.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            workers.workers.push_back(std::make_unique<worker_set::context>());
            set_up_reactor(*workers.workers.back());
            keep_running.emplace_back(workers.workers.back()->get_executor());
        }
        running.reserve(threads);
        for (auto& context : workers.workers) {
            running.emplace_back([context = context.get()] { context->run(); });
        }
    } catch (const std::exception& e) {
        print_err(std::string("Failed building the Runtime: ") + e.what());
        stop_workers();
        return exit_no_runtime;
    }

    int status = 1;
    asio::co_spawn(*main_context, main_task(worker_set(&workers)),
                   [&status](std::exception_ptr error, int result) {
                       if (!error) {
                           status = result;
                           return;
                       }
                       print_err("Error: " + describe_failure(error));
                       status = 1;
                   });
    main_context->run();

    // Whatever still runs on the workers is dropped, not awaited: stop the threads, drop the
    // pending work of every context, and only then destroy the contexts.
    stop_workers();
    // Nothing can queue a line any more: what is queued goes out before the program ends.
    flush_out();
    for (auto& context : workers.workers) context->shutdown();
    workers.workers.clear();
    return status;
}

}  // namespace vexor

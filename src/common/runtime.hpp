// The multi-threaded runtime both programs run on: worker threads, each with an io_context of its
// own, plus the calling thread for the main task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace vexor {

/// A cheap, copyable view of the runtime's worker threads. Each worker runs one io_context on one
/// thread, so whatever is placed on a worker's executor stays on that thread and needs no lock
/// against itself. Valid while run_runtime runs.
class worker_set {
public:
    using executor_type = boost::asio::io_context::executor_type;

    /// The next worker's executor, taking the workers in turn: where new long-lived work (a
    /// tunnel, a session) makes its home.
    executor_type next() const;

    /// Number of workers.
    std::size_t size() const;

    /// Worker `index`'s executor (index < size()).
    executor_type at(std::size_t index) const;

private:
    friend int run_runtime(unsigned, const std::function<boost::asio::awaitable<int>(worker_set)>&);
    // A worker's context; its two-step shutdown is reachable, so that every context can drop its
    // pending work before any is destroyed (work on one may hold objects of another).
    struct context final : boost::asio::io_context {
        context() : io_context(1) {}
        using io_context::shutdown;
    };
    struct contexts {
        std::vector<std::unique_ptr<context>> workers;
        mutable std::atomic<std::size_t> turn{0};
    };
    explicit worker_set(const contexts* shared) : shared_(shared) {}
    const contexts* shared_ = nullptr;
};

/// True when the calling thread is the one that runs `executor`'s work: an io_context executor
/// whose context this thread runs. For any other kind of executor the answer is false, so a caller
/// that hands work over when this is false stays correct.
bool running_on(const boost::asio::any_io_executor& executor);

/// The program's main task: given the workers, it returns the exit status.
using main_task_fn = std::function<boost::asio::awaitable<int>(worker_set)>;

/// Exit status when the runtime cannot be built.
inline constexpr int exit_no_runtime = 101;

/// Runs `main_task` on the calling thread while `threads` worker threads (0: one per CPU this
/// process may use, available_cpus()) serve the workers it is given, and returns the task's
/// status. Work still running on the workers when the task ends is dropped, not awaited. Threads
/// or their contexts' reactors that cannot be made: "Failed building the Runtime: <cause>" on
/// standard error and exit_no_runtime; an exception escaping the task: "Error: <what>" and 1.
int run_runtime(unsigned threads, const main_task_fn& main_task);

}  // namespace vexor

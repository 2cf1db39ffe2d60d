// The multi-threaded runtime both programs run on: worker threads plus the calling thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>

namespace vexor {

/// The program's main task: given the workers' executor, it returns the exit status.
using main_task_fn = std::function<boost::asio::awaitable<int>(boost::asio::any_io_executor)>;

/// Exit status when the runtime cannot be built.
inline constexpr int exit_no_runtime = 101;

/// Runs `main_task` on the calling thread while one worker thread per core serves the executor
/// it is given, and returns the task's status. Work still running on the workers when the task
/// ends is dropped, not awaited. Threads that cannot start: "Failed building the Runtime: <cause>"
/// on standard error and exit_no_runtime; an exception escaping the task: "Error: <what>" and 1.
int run_runtime(const main_task_fn& main_task);

}  // namespace vexor

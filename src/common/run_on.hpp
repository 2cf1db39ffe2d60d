// Reaching the thread that owns something: at once when already there, by a post otherwise.
#pragma once

#include "common/asio_aliases.hpp"
#include "common/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <concepts>
#include <utility>

namespace vexor {

/// Runs `work` on `executor`'s thread: at once when called there, posted otherwise. Work posted
/// from one thread runs in the order it was posted.
template <std::invocable Work>
void run_on(const asio::any_io_executor& executor, Work&& work) {
    if (running_on(executor)) {
        std::forward<Work>(work)();
        return;
    }
    asio::post(executor, std::forward<Work>(work));
}

/// `task` to be awaited on `executor`'s thread: the task itself when called there; otherwise
/// the task spawned there, whose awaiter resumes on its own executor once it ends (with what it
/// returned or threw).
template <class T>
asio::awaitable<T> run_on(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    if (running_on(executor)) return task;
    return asio::co_spawn(executor, std::move(task), asio::use_awaitable);
}

}  // namespace vexor

// The executor of work that never leaves its thread: one io_context's own executor type, for
// coroutines and sockets that stay where they started. It copies as a pointer, where
// any_io_executor copies (and type-erases) at every operation and every resumption.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>

namespace vexor {

/// The executor of one io_context, and so of one thread.
using local_executor = boost::asio::io_context::executor_type;

/// A coroutine that runs on a local_executor.
template <class T>
using local_awaitable = boost::asio::awaitable<T, local_executor>;

/// use_tuple for local_awaitable coroutines: the error comes back as the tuple's first element.
inline constexpr auto local_use_tuple =
    boost::asio::as_tuple(boost::asio::use_awaitable_t<local_executor>{});

/// The io_context executor that `executor` holds; `executor` must hold one (every worker of the
/// runtime, and every test's context, is an io_context).
inline local_executor as_local(const boost::asio::any_io_executor& executor) {
    const auto* local = executor.target<local_executor>();
    assert(local != nullptr);
    return *local;
}

}  // namespace vexor

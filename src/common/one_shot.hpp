// A value that one waiter awaits with a deadline, set once by whoever has it; all on one thread.
#pragma once

#include "common/asio_aliases.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace vexor {

/// One awaited value: the first set() wins and wakes the waiter, later ones are ignored. The
/// waiter and whoever sets the value run on `executor`'s thread; the wake-up is the cancellation
/// of the deadline's timer, so no lock and no second wait are needed.
template <class T>
class one_shot {
public:
    explicit one_shot(const boost::asio::any_io_executor& executor) : deadline_(executor) {}

    /// Sets the value, unless one is set already, and wakes the waiter.
    void set(T value) {
        if (value_) return;
        value_.emplace(std::move(value));
        deadline_.cancel();
    }

    /// True once a value is set.
    bool is_set() const { return value_.has_value(); }

    /// Waits until the value is set or `timeout` has passed; the value, or nothing after the
    /// time-out. A value set after the deadline passed but before the waiter resumed still counts.
    boost::asio::awaitable<std::optional<T>> wait(std::chrono::steady_clock::duration timeout) {
        if (!value_) {
            deadline_.expires_after(timeout);
            co_await deadline_.async_wait(use_tuple);
        }
        co_return std::move(value_);
    }

    /// Waits until the value is set, however long that takes: whoever sets it keeps the time.
    boost::asio::awaitable<std::optional<T>> wait() {
        if (!value_) {
            deadline_.expires_at(boost::asio::steady_timer::time_point::max());
            co_await deadline_.async_wait(use_tuple);
        }
        co_return std::move(value_);
    }

private:
    boost::asio::steady_timer deadline_;
    std::optional<T> value_;
};

}  // namespace vexor

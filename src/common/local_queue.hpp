// A queue whose producers and consumer all run on one thread: a deque and a wake-up, no lock.
#pragma once

#include "common/asio_aliases.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace vexor {

/// Unbounded queue for one consumer, used only from its executor's thread (producers included).
/// The consumer waits for items, then takes everything queued at once, so that one wake-up
/// serves a whole batch. The consumer never runs inside a producer's push or close: it wakes
/// later, from its executor's queue. A waiting consumer is dropped with its context, as Asio's
/// own operations are.
template <class T>
class local_queue {
public:
    /// An open, empty queue whose consumer runs on `executor`.
    explicit local_queue(const boost::asio::any_io_executor& executor)
        : wake_(executor, boost::asio::steady_timer::time_point::max()) {}

    /// Appends `item` and wakes the consumer; false (and the item dropped) once closed.
    bool push(T item) {
        if (closed_) return false;
        items_.push_back(std::move(item));
        wake();
        return true;
    }

    /// Refuses further pushes; the consumer still gets what is queued, then the end.
    void close() {
        closed_ = true;
        wake();
    }

    /// Refuses further pushes and discards what is queued; the consumer sees the end at once.
    void close_and_discard() {
        items_.clear();
        close();
    }

    /// False once closed.
    bool is_open() const { return !closed_; }

    /// Number of items queued.
    std::size_t size() const { return items_.size(); }

    /// Waits until something is queued or the queue is closed; false once it is closed and
    /// empty. At most one wait at a time.
    boost::asio::awaitable<bool> wait() {
        while (items_.empty() && !closed_) {
            waiting_ = true;
            co_await wake_.async_wait(use_tuple);
            waiting_ = false;
        }
        co_return !items_.empty();
    }

    /// Moves every queued item onto the end of `out`, oldest first (`out` keeps its capacity
    /// from batch to batch).
    void take_all(std::vector<T>& out) {
        for (T& item : items_) out.push_back(std::move(item));
        items_.clear();
    }

    /// Takes the oldest item, if any.
    std::optional<T> pop() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

private:
    // The consumer looks at the queue before it waits, and nothing else runs in between, so only
    // a consumer that waits needs waking. A cancelled timer wait completes through a post: a
    // producer may push from the middle of its own work (a map update, say) without the consumer
    // cutting in. A timer, not a channel: when the context shuts down, Boost 1.81 drops a
    // channel's waiting receive but leaves the channel expecting it, and the next send (from a
    // destructor that runs during the same shutdown) follows a null pointer. A timer forgets
    // its dropped waits.
    void wake() {
        if (waiting_) wake_.cancel();
    }

    std::deque<T> items_;
    bool closed_ = false;
    bool waiting_ = false;
    // Never expires: cancelling its wait is the wake-up.
    boost::asio::steady_timer wake_;
};

}  // namespace vexor

// Unbounded many-producer, one-consumer queue whose consumer awaits items; the building block of
// the session's outgoing queue and of each bridge's queues.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vexor {

namespace detail {

class queue_service;

// A queue as its execution context's service sees it while a consumer is parked on it.
struct parked_queue {
    parked_queue* prev = nullptr;
    parked_queue* next = nullptr;
    queue_service* service = nullptr;  // set while registered

    // Drops the parked consumer without running it; may destroy this queue.
    virtual void abandon() = 0;

protected:
    ~parked_queue() = default;
};

// Knows every consumer parked on a queue within one execution context. A parked coroutine holds
// its receiver, which holds the parked coroutine: a cycle that nothing else owns. When the
// context shuts down, this service drops the parked consumers, as Asio's own services drop their
// pending operations, so the cycles unwind instead of leaking.
class queue_service final : public boost::asio::execution_context::service {
public:
    using key_type = queue_service;
    static inline boost::asio::execution_context::id id;

    explicit queue_service(boost::asio::execution_context& context) : service(context) {}

    void add(parked_queue* queue) {
        std::lock_guard lock(mutex_);
        queue->prev = nullptr;
        queue->next = head_;
        if (head_) head_->prev = queue;
        head_ = queue;
        queue->service = this;
    }

    void remove(parked_queue* queue) {
        std::lock_guard lock(mutex_);
        unlink(queue);
    }

private:
    void unlink(parked_queue* queue) {
        if (queue->prev) queue->prev->next = queue->next;
        if (queue->next) queue->next->prev = queue->prev;
        if (head_ == queue) head_ = queue->next;
        queue->prev = queue->next = nullptr;
        queue->service = nullptr;
    }

    // Runs when no thread runs the context any more.
    void shutdown() override {
        for (;;) {
            parked_queue* queue;
            {
                std::lock_guard lock(mutex_);
                queue = head_;
                if (!queue) return;
                unlink(queue);
            }
            queue->abandon();
        }
    }

    std::mutex mutex_;
    parked_queue* head_ = nullptr;
};

// A consumer parked on an empty queue; its executor counts the wait as outstanding work, as a
// pending I/O operation would, so the consumer's context does not run dry while it waits.
// (The handler sits in an optional because any_completion_handler's move assignment is broken
// in Boost 1.81; it is only ever move-constructed.)
template <class T>
struct waiting_consumer {
    std::optional<boost::asio::any_completion_handler<void(std::optional<T>)>> handler;
    boost::asio::any_io_executor executor;

    explicit operator bool() const { return handler.has_value(); }

    // Moves the parked consumer out, leaving this one empty.
    waiting_consumer take() {
        waiting_consumer out;
        if (handler) {
            out.handler.emplace(std::move(*handler));
            handler.reset();
        }
        out.executor = std::exchange(executor, boost::asio::any_io_executor());
        return out;
    }
};

template <class T>
struct queue_state final : parked_queue {
    using handler_type = waiting_consumer<T>;

    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool accepting = true;  // false once close() or close_and_discard() was called
    handler_type waiter;    // the consumer, while it waits on an empty queue

    // Hands `value` to the waiting consumer on its own executor; called with the mutex released.
    static void complete(handler_type waiter, std::optional<T> value) {
        assert(waiter);
        boost::asio::post(waiter.executor, [handler = std::move(*waiter.handler),
                                     value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
        });
    }

    // Parks `handler` as the waiting consumer; called with the mutex held.
    template <class Handler>
    void park(Handler&& handler) {
        waiter.executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                              boost::asio::execution::outstanding_work.tracked);
        waiter.handler.emplace(std::forward<Handler>(handler));
        auto& context = boost::asio::query(waiter.executor, boost::asio::execution::context);
        boost::asio::use_service<queue_service>(context).add(this);
    }

    // Unparks the waiting consumer, if any; called with the mutex held.
    handler_type take_waiter() {
        if (service) service->remove(this);
        return waiter.take();
    }

    void abandon() override {
        handler_type dropped;
        {
            std::lock_guard lock(mutex);
            dropped = waiter.take();
        }
        // `dropped` goes last: destroying the consumer may destroy this queue.
    }

    // The queue is finished for the consumer: nothing left and nothing more can come.
    bool finished() const { return items.empty() && (senders == 0 || !accepting); }

    // Takes the waiter if the queue has just become finished, so the caller can wake it.
    handler_type take_waiter_if_finished() {
        if (waiter && finished()) return take_waiter();
        return {};
    }
};

}  // namespace detail

template <class T>
class queue_receiver;

/// One producer's handle. Move-only: a second producer needs an explicit clone(), so the number of
/// live senders is always visible in the code. The queue closes for its consumer once every sender
/// is gone and it is empty.
template <class T>
class queue_sender {
public:
    queue_sender() = default;
    queue_sender(queue_sender&& other) noexcept : state_(std::move(other.state_)) {}
    queue_sender& operator=(queue_sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    queue_sender(const queue_sender&) = delete;
    queue_sender& operator=(const queue_sender&) = delete;
    ~queue_sender() { release(); }

    /// A further sender of the same queue.
    queue_sender clone() const {
        assert(state_);
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
        return queue_sender(state_);
    }

    /// Appends `item` without waiting; false (and the item dropped) once the consumer is gone or
    /// the queue was closed.
    bool push(T item) const {
        if (!state_) return false;
        typename state_type::handler_type waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive || !state_->accepting) return false;
            if (!state_->waiter) {
                state_->items.push_back(std::move(item));
                return true;
            }
            assert(state_->items.empty());
            waiter = state_->take_waiter();
        }
        state_type::complete(std::move(waiter), std::optional<T>(std::move(item)));
        return true;
    }

    /// True while this handle refers to a queue.
    explicit operator bool() const { return state_ != nullptr; }

    /// Drops this sender now, as its destruction would.
    void reset() { release(); }

private:
    using state_type = detail::queue_state<T>;
    template <class U>
    friend std::pair<queue_sender<U>, queue_receiver<U>> make_queue();

    explicit queue_sender(std::shared_ptr<state_type> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        typename state_type::handler_type waiter;
        {
            std::lock_guard lock(state_->mutex);
            assert(state_->senders > 0);
            --state_->senders;
            waiter = state_->take_waiter_if_finished();
        }
        if (waiter) state_type::complete(std::move(waiter), std::nullopt);
        state_.reset();
    }

    std::shared_ptr<state_type> state_;
};

/// A handle that can close a queue from outside its consumer; it keeps the queue alive but is
/// neither a sender nor a receiver.
template <class T>
class queue_closer {
public:
    queue_closer() = default;

    /// Refuses further pushes; the consumer still receives what is already queued.
    void close() const { shut(false); }

    /// Refuses further pushes and discards what is queued; the consumer sees the end at once.
    void close_and_discard() const { shut(true); }

private:
    using state_type = detail::queue_state<T>;
    friend class queue_receiver<T>;
    explicit queue_closer(std::shared_ptr<state_type> state) : state_(std::move(state)) {}

    void shut(bool discard) const {
        if (!state_) return;
        typename state_type::handler_type waiter;
        std::deque<T> discarded;  // destroyed outside the lock
        {
            std::lock_guard lock(state_->mutex);
            state_->accepting = false;
            if (discard) discarded.swap(state_->items);
            waiter = state_->take_waiter_if_finished();
        }
        if (waiter) state_type::complete(std::move(waiter), std::nullopt);
    }

    std::shared_ptr<state_type> state_;
};

/// The consumer's handle. Dropping it makes every later push fail.
template <class T>
class queue_receiver {
public:
    queue_receiver() = default;
    queue_receiver(queue_receiver&&) noexcept = default;
    queue_receiver& operator=(queue_receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    queue_receiver(const queue_receiver&) = delete;
    queue_receiver& operator=(const queue_receiver&) = delete;
    ~queue_receiver() { release(); }

    /// Waits for the next item; completes with nullopt once the queue is closed and empty.
    /// At most one receive may be outstanding.
    template <class CompletionToken>
    auto async_receive(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(std::optional<T>)>(
            [](auto handler, std::shared_ptr<state_type> state) {
                std::optional<T> value;
                {
                    std::unique_lock lock(state->mutex);
                    assert(!state->waiter);
                    if (!state->items.empty()) {
                        value.emplace(std::move(state->items.front()));
                        state->items.pop_front();
                    } else if (!state->finished()) {
                        state->park(std::move(handler));
                        return;
                    }
                }
                auto executor = boost::asio::get_associated_executor(handler);
                boost::asio::post(executor, [handler = std::move(handler),
                                             value = std::move(value)]() mutable {
                    std::move(handler)(std::move(value));
                });
            },
            token, state_);
    }

    /// A handle that can close this queue while the receiver is busy elsewhere.
    queue_closer<T> closer() const { return queue_closer<T>(state_); }

private:
    using state_type = detail::queue_state<T>;
    template <class U>
    friend std::pair<queue_sender<U>, queue_receiver<U>> make_queue();

    explicit queue_receiver(std::shared_ptr<state_type> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::deque<T> discarded;  // destroyed outside the lock
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            discarded.swap(state_->items);
        }
        state_.reset();
    }

    std::shared_ptr<state_type> state_;
};

/// A new open queue with one sender and its receiver.
template <class T>
std::pair<queue_sender<T>, queue_receiver<T>> make_queue() {
    auto state = std::make_shared<detail::queue_state<T>>();
    state->senders = 1;
    return {queue_sender<T>(state), queue_receiver<T>(state)};
}

}  // namespace vexor

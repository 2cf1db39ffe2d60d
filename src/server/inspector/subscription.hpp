// A reader of a tunnel's live records (the page's event stream): a bounded queue that a ring
// fills and the reader empties, so that a slow reader never holds up a recording.
#pragma once

#include "server/inspector/exchange_record.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace vexor::server::inspector {

/// A message of WebSocket `websocket`, as it was recorded.
struct message_event {
    std::uint64_t websocket = 0;
    std::shared_ptr<const websocket_message> message;
};

/// What a ring tells its subscribers: an exchange added or finished, a WebSocket opened or
/// closed, a WebSocket message.
using ring_event =
    std::variant<std::shared_ptr<const exchange_record>, websocket_summary, message_event>;

/// One subscriber's queue; safe to use from any thread. The ring pushes, the reader takes.
class subscription {
public:
    /// A queue of at most `capacity` events; `wake` is called, from the recording thread and
    /// without any lock held, when events wait and the reader has not been woken since its last
    /// take(): it must only hand the news to the reader's thread (a post), never block.
    subscription(std::size_t capacity, std::function<void()> wake);

    subscription(const subscription&) = delete;
    subscription& operator=(const subscription&) = delete;

    /// What take() returns: the events in the order they happened, and whether events were
    /// dropped since the last take because the queue was full (the reader should then read the
    /// lists afresh).
    struct batch {
        std::vector<ring_event> events;
        bool lagged = false;
    };

    /// Everything queued since the last take; after it, the next push wakes the reader again.
    batch take();

    /// For the ring: queues `event`, or drops it and marks the queue lagged when it is full.
    /// True when the caller must call wake() (once it holds no lock).
    bool push(ring_event event);

    /// Calls the reader's wake function.
    void wake() const { wake_(); }

private:
    const std::size_t capacity_;
    const std::function<void()> wake_;
    std::mutex mutex_;  // held for a push or a take, nothing longer
    std::deque<ring_event> queue_;
    bool lagged_ = false;
    bool woken_ = false;
};

}  // namespace vexor::server::inspector

// The session's map from ws_id to the one sender of each bridge's local queue.
#pragma once

#include "common/local_queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexor::client {

/// One WebSocket message bound for, or read from, a local application.
struct local_message {
    enum class kind { text, binary, close };
    kind type = kind::text;
    std::string payload;  // empty for close
};

/// The queue of messages that wait for a bridge's local connection.
using bridge_queue = local_queue<local_message>;

/// One end of a bridge's local queue, move-only; dropping or replacing it ends the queue for the
/// other end in the way `on_drop` says.
template <void (bridge_queue::*on_drop)()>
class bridge_queue_end {
public:
    bridge_queue_end() = default;
    /// An end of `queue`.
    explicit bridge_queue_end(std::shared_ptr<bridge_queue> queue) : queue_(std::move(queue)) {}
    bridge_queue_end(bridge_queue_end&&) noexcept = default;
    bridge_queue_end& operator=(bridge_queue_end&& other) noexcept {
        if (this != &other) {
            drop();
            queue_ = std::move(other.queue_);
        }
        return *this;
    }
    ~bridge_queue_end() { drop(); }

    /// True while this handle refers to a queue.
    explicit operator bool() const noexcept { return queue_ != nullptr; }

protected:
    std::shared_ptr<bridge_queue> queue_;

private:
    void drop() noexcept {
        if (queue_) ((*queue_).*on_drop)();
    }
};

/// The one sender of a bridge's local queue. Whoever holds it keeps the queue open; dropping or
/// replacing it closes the queue, and the bridge still gets what was queued, then the end.
class local_sender : public bridge_queue_end<&bridge_queue::close> {
public:
    using bridge_queue_end::bridge_queue_end;

    /// Queues `message`; false once the bridge is gone or the queue is closed.
    bool push(local_message message) const { return queue_ && queue_->push(std::move(message)); }
};

/// The bridge's end of its local queue. Dropping it discards what is queued and makes every
/// later push fail.
class local_receiver : public bridge_queue_end<&bridge_queue::close_and_discard> {
public:
    using bridge_queue_end::bridge_queue_end;

    /// Waits until a message is queued or the queue has ended; false once it has ended and
    /// nothing is left.
    boost::asio::awaitable<bool> wait() const { return queue_->wait(); }

    /// Moves every queued message onto the end of `out`, oldest first.
    void take_all(std::vector<local_message>& out) const { queue_->take_all(out); }
};

/// A new open local queue, its consumer on `executor`, with its one sender and its receiver.
std::pair<local_sender, local_receiver> make_local_queue(
    const boost::asio::any_io_executor& executor);

/// ws_id -> local queue sender for one session. Only the session's thread uses it, so it is a
/// plain map.
class ws_senders {
public:
    /// An empty map whose bridges run on `executor`.
    explicit ws_senders(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    /// The session's executor, where the bridges' queues and tasks live.
    const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

    /// Registers `sender` under `ws_id`, replacing (and so closing) any older sender; returns a
    /// number that identifies this registration.
    std::uint64_t insert(const std::string& ws_id, local_sender sender);

    /// Removes the entry under `ws_id` and returns its sender, if there was one.
    std::optional<local_sender> remove(const std::string& ws_id);

    /// Removes the entry under `ws_id` only while it is still `registration`, so a bridge that
    /// was replaced leaves its successor's entry alone.
    void remove(const std::string& ws_id, std::uint64_t registration);

    /// Pushes `message` onto the queue registered under `ws_id`; false when there is no entry or
    /// its bridge is gone.
    bool push(const std::string& ws_id, local_message message) const;

private:
    struct entry {
        local_sender sender;
        std::uint64_t registration = 0;
    };

    boost::asio::any_io_executor executor_;
    std::unordered_map<std::string, entry> senders_;
    std::uint64_t last_registration_ = 0;
};

/// A bridge's entry in ws_senders and the receiving end of its local queue. It is made when the
/// session starts the bridge, before the local connection is open, so that what the server sends
/// meanwhile waits in the queue. Destroying it removes the entry unless a newer registration has
/// replaced it; a receiver never taken goes with it, and so do the messages held for it.
class bridge_registration {
public:
    /// Registers a new local queue under `ws_id` in `senders`, replacing any older entry.
    bridge_registration(std::shared_ptr<ws_senders> senders, std::string ws_id);
    bridge_registration(bridge_registration&& other) noexcept = default;
    bridge_registration& operator=(bridge_registration&&) = delete;
    bridge_registration(const bridge_registration&) = delete;
    bridge_registration& operator=(const bridge_registration&) = delete;
    ~bridge_registration();

    /// The receiving end of the local queue, for the writer pump; empty once taken.
    local_receiver take_receiver() { return std::move(receiver_); }

private:
    std::shared_ptr<ws_senders> senders_;  // null once moved from
    std::string ws_id_;
    std::uint64_t registration_ = 0;
    local_receiver receiver_;
};

}  // namespace vexor::client

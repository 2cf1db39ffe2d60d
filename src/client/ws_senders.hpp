// The session's map from ws_id to the one sender of each bridge's local queue.
#pragma once

#include "common/async_queue.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace vexor {

/// One WebSocket message bound for, or read from, a local application.
struct local_message {
    enum class kind { text, binary, close };
    kind type = kind::text;
    std::string payload;  // empty for close
};

/// The one sender of a bridge's local queue. Whoever holds it keeps the queue open; the map entry
/// is its only home, so removing or replacing the entry closes the queue.
using local_sender = queue_sender<local_message>;

/// The bridge's end of its local queue.
using local_receiver = queue_receiver<local_message>;

/// ws_id -> local queue sender, behind a reader-writer lock that is held for one map operation
/// (and a push that never waits), never across I/O.
class ws_senders {
public:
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

    mutable std::shared_mutex mutex_;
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

}  // namespace vexor

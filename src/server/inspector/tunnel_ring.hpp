// One tunnel's recent records: its last exchanges and WebSockets, bounded in count, in bytes for
// the tunnel and, through a shared record_budget, in bytes across the server.
#pragma once

#include "server/inspector/exchange_record.hpp"
#include "server/inspector/record_budget.hpp"
#include "server/inspector/subscription.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vexor::server::inspector {

/// Default --inspect-keep and --inspect-memory.
inline constexpr std::size_t default_keep = 200;
inline constexpr std::uint64_t default_memory = std::uint64_t{256} << 20;

/// The bounds of one tunnel's ring.
struct ring_limits {
    std::size_t keep = default_keep;  // exchanges kept, and as many WebSockets
    std::uint64_t tunnel_bytes = default_memory / 8;  // bytes of one tunnel's records
    std::size_t subscribers = 16;  // event streams open at once on one tunnel
    std::size_t queue = 256;       // events waiting for one subscriber before it lags
};

/// The limits for --inspect-keep `keep` and --inspect-memory `memory`: one tunnel may hold an
/// eighth of the server's bytes, so that one busy tunnel leaves room for others.
ring_limits limits_for(std::size_t keep, std::uint64_t memory);

/// What a ring holds now.
struct ring_stats {
    std::size_t exchanges = 0;
    std::size_t websockets = 0;
    std::uint64_t bytes = 0;    // counted_bytes of everything kept
    std::uint64_t dropped = 0;  // records and messages not kept for want of room
};

/// The records of tunnel name(); safe to use from any thread. Every call holds the ring's lock
/// for a few pointer moves only: never for I/O, a body's copy, serialisation or a subscriber's
/// wake. Records are kept in arrival order and ids grow with arrival.
///
/// Bounds, in this order. A new record (or a record's growth, or a WebSocket message) first
/// makes room for its bytes under the tunnel's bound by evicting this ring's oldest record
/// (exchange or WebSocket, whichever arrived first). Then it charges the server's budget, an
/// atomic count; when the server is full, a ring holding more than its fair share (the server's
/// bytes divided among the rings) evicts its own oldest record, and a ring holding less takes the
/// server's oldest record from the rings over their share (record_budget::reclaim, the only path
/// that touches another tunnel's ring, with try_lock). So "oldest first" means: the recording
/// tunnel's own oldest record while it holds its share, else the oldest record on the server of a
/// tunnel that holds more than its share; a busy tunnel never wipes a quiet one's few records.
/// Last, past `keep` exchanges (or WebSockets), the oldest goes. A record that cannot fit even so
/// is kept without its bodies when that fits, and is otherwise not kept (counted in `dropped`);
/// a WebSocket message likewise.
class tunnel_ring {
public:
    /// An empty ring for tunnel `name`, charging `budget` for what it keeps.
    tunnel_ring(std::string name, const ring_limits& limits, std::shared_ptr<record_budget> budget);

    /// Gives back to the budget what the ring still holds.
    ~tunnel_ring();

    tunnel_ring(const tunnel_ring&) = delete;
    tunnel_ring& operator=(const tunnel_ring&) = delete;

    /// The tunnel's name.
    const std::string& name() const { return name_; }

    /// Gives `record`, a new exchange, the ring's next id (1, 2, 3..., shared with WebSockets),
    /// keeps it, and tells the subscribers. Its id, or 0 when it could not be kept; the record is
    /// not to be changed afterwards.
    std::uint64_t add(std::shared_ptr<exchange_record> record);

    /// Replaces the kept exchange with record->id by `record` (its next state) and tells the
    /// subscribers; nothing is kept when that exchange is no longer held.
    void update(std::shared_ptr<const exchange_record> record);

    /// Gives an opened WebSocket the ring's next id, keeps it, and tells the subscribers. Its id,
    /// or 0 when it could not be kept.
    std::uint64_t open(websocket_summary summary);

    /// Adds a message to kept WebSocket `id`, whose oldest message goes past
    /// websocket_messages_kept, and tells the subscribers.
    void add_message(std::uint64_t id, std::shared_ptr<const websocket_message> message);

    /// Marks kept WebSocket `id` closed by `side` at `at`, and tells the subscribers.
    void close(std::uint64_t id, close_side side, std::chrono::system_clock::time_point at);

    /// The kept exchanges, newest first, at most `limit` of them.
    std::vector<std::shared_ptr<const exchange_record>> exchanges(std::size_t limit) const;

    /// Kept exchange `id`, or null.
    std::shared_ptr<const exchange_record> exchange(std::uint64_t id) const;

    /// The kept WebSockets, newest first, at most `limit` of them.
    std::vector<websocket_summary> websockets(std::size_t limit) const;

    /// Kept WebSocket `id` with its messages, or nothing.
    std::optional<websocket_record> websocket(std::uint64_t id) const;

    /// A new subscriber to everything recorded from now on; `wake` as for subscription. Null
    /// when limits.subscribers streams are open already. The subscriber ends when the last
    /// pointer to it goes.
    std::shared_ptr<subscription> subscribe(std::function<void()> wake);

    /// The counts of what the ring holds.
    ring_stats stats() const;

    /// For record_budget: bytes held now, and the arrival of the oldest record held (the end of
    /// time when none), read without the lock.
    std::uint64_t held_bytes() const { return bytes_.load(std::memory_order_relaxed); }
    std::int64_t oldest_arrival() const { return oldest_.load(std::memory_order_relaxed); }

    /// For record_budget::reclaim: evicts the oldest record unless the ring is busy right now.
    /// True when one went.
    bool give_oldest();

private:
    struct exchange_entry {
        std::shared_ptr<const exchange_record> record;
        std::size_t bytes = 0;  // counted against the bounds
        std::uint64_t id() const { return record->id; }
    };
    struct websocket_entry {
        websocket_summary summary;
        std::deque<std::shared_ptr<const websocket_message>> messages;
        std::size_t bytes = 0;  // counted against the bounds, messages included
        std::uint64_t id() const { return summary.id; }
    };
    // What a call lets go of and whom it wakes, once its lock is released.
    struct after_unlock {
        std::vector<exchange_entry> exchanges;
        std::vector<websocket_entry> websockets;
        std::vector<std::shared_ptr<const websocket_message>> messages;
        std::vector<std::shared_ptr<subscription>> woken;
        ~after_unlock();
    };

    bool make_room(std::uint64_t bytes, std::uint64_t spared, after_unlock& after);
    bool resize(std::size_t held, std::size_t bytes, std::uint64_t id, after_unlock& after);
    bool evict_oldest(std::uint64_t spared, after_unlock& after);
    void release(std::size_t bytes);
    void refresh_oldest();
    void notify(const ring_event& event, after_unlock& after);

    const std::string name_;
    const ring_limits limits_;
    const std::shared_ptr<record_budget> budget_;
    mutable std::mutex mutex_;  // guards everything below
    std::uint64_t last_id_ = 0;  // ids are given under the lock, so the deques stay in id order
    std::deque<exchange_entry> exchanges_;    // oldest first
    std::deque<websocket_entry> websockets_;  // oldest first
    std::atomic<std::uint64_t> bytes_{0};  // written under the lock only
    std::atomic<std::int64_t> oldest_;     // microseconds since the epoch; written likewise
    std::uint64_t dropped_ = 0;
    std::vector<std::weak_ptr<subscription>> subscribers_;
};

}  // namespace vexor::server::inspector

// A tunnel's ring: arrival-ordered deques under one short lock, room made by evicting the
// tunnel's own oldest records (or, below its share, the server's oldest through the budget),
// frees and wakes deferred until the lock is let go.
#include "server/inspector/tunnel_ring.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>

namespace vexor::server::inspector {
namespace {

// What a WebSocket's entry counts besides its head and messages.
constexpr std::size_t websocket_allowance = 256;

// `record` without the bytes of its bodies, for when they cannot be kept: their sizes stay, so
// the record shows as cut. (A rare path: the copy is let go at once.)
std::shared_ptr<const exchange_record> without_bodies(const exchange_record& record) {
    auto out = std::make_shared<exchange_record>(record);
    std::string().swap(out->request_body.bytes);
    std::string().swap(out->response_body.bytes);
    return out;
}

// The entry of `entries` (in growing id order) with `id`, or their end.
template <class Entries>
auto find_by_id(Entries& entries, std::uint64_t id) {
    const auto at = std::lower_bound(
        entries.begin(), entries.end(), id,
        [](const auto& entry, std::uint64_t wanted) { return entry.id() < wanted; });
    return at != entries.end() && at->id() == id ? at : entries.end();
}

// What oldest_ holds for an empty ring.
constexpr std::int64_t no_record = std::numeric_limits<std::int64_t>::max();

std::int64_t arrival(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

}  // namespace

ring_limits limits_for(std::size_t keep, std::uint64_t memory) {
    ring_limits limits;
    limits.keep = keep;
    limits.tunnel_bytes = memory / 8;
    return limits;
}

tunnel_ring::after_unlock::~after_unlock() {
    for (const auto& reader : woken) reader->wake();
}

tunnel_ring::tunnel_ring(std::string name, const ring_limits& limits,
                         std::shared_ptr<record_budget> budget)
    : name_(std::move(name)), limits_(limits), budget_(std::move(budget)), oldest_(no_record) {
    budget_->enlist(this);
}

tunnel_ring::~tunnel_ring() {
    // Off the list first: a reclaim under way finishes with this ring before it goes.
    budget_->delist(this);
    budget_->release(bytes_);
}

std::uint64_t tunnel_ring::add(std::shared_ptr<exchange_record> record) {
    assert(record && record->request);
    after_unlock after;  // declared before the lock: runs once it is released
    std::lock_guard lock(mutex_);
    const std::size_t bytes = counted_bytes(*record);
    if (!make_room(bytes, 0, after)) {
        ++dropped_;
        return 0;
    }
    record->id = ++last_id_;
    exchanges_.push_back({record, bytes});
    while (exchanges_.size() > limits_.keep) {
        release(exchanges_.front().bytes);
        after.exchanges.push_back(std::move(exchanges_.front()));
        exchanges_.pop_front();
    }
    refresh_oldest();
    notify(std::shared_ptr<const exchange_record>(record), after);
    return record->id;
}

void tunnel_ring::update(std::shared_ptr<const exchange_record> record) {
    assert(record && record->request);
    const std::uint64_t id = record->id;
    after_unlock after;
    std::lock_guard lock(mutex_);
    const auto kept = find_by_id(exchanges_, id);
    if (kept == exchanges_.end()) return;
    const std::size_t held = kept->bytes;
    std::size_t bytes = counted_bytes(*record);
    if (!resize(held, bytes, id, after)) {
        record = without_bodies(*record);
        bytes = counted_bytes(*record);
        if (!resize(held, bytes, id, after)) {
            ++dropped_;
            const auto entry = find_by_id(exchanges_, id);
            release(entry->bytes);
            after.exchanges.push_back(std::move(*entry));
            exchanges_.erase(entry);
            refresh_oldest();
            notify(record, after);
            return;
        }
    }
    // Making room may have moved the entry.
    const auto entry = find_by_id(exchanges_, id);
    after.exchanges.push_back(std::exchange(*entry, exchange_entry{record, bytes}));
    notify(record, after);
}

std::uint64_t tunnel_ring::open(websocket_summary summary) {
    assert(summary.request);
    after_unlock after;
    std::lock_guard lock(mutex_);
    const std::size_t bytes = websocket_allowance + counted_bytes(*summary.request);
    if (!make_room(bytes, 0, after)) {
        ++dropped_;
        return 0;
    }
    summary.id = ++last_id_;
    const std::uint64_t id = summary.id;
    websockets_.push_back({summary, {}, bytes});
    while (websockets_.size() > limits_.keep) {
        release(websockets_.front().bytes);
        after.websockets.push_back(std::move(websockets_.front()));
        websockets_.pop_front();
    }
    refresh_oldest();
    notify(std::move(summary), after);
    return id;
}

void tunnel_ring::add_message(std::uint64_t id, std::shared_ptr<const websocket_message> message) {
    after_unlock after;
    std::lock_guard lock(mutex_);
    auto entry = find_by_id(websockets_, id);
    if (entry == websockets_.end()) return;
    ++entry->summary.messages_seen;
    if (entry->messages.size() >= websocket_messages_kept) {
        const std::size_t oldest = counted_bytes(*entry->messages.front());
        entry->bytes -= oldest;
        release(oldest);
        after.messages.push_back(std::move(entry->messages.front()));
        entry->messages.pop_front();
    }
    const std::size_t bytes = counted_bytes(*message);
    if (make_room(bytes, id, after)) {
        entry = find_by_id(websockets_, id);
        entry->messages.push_back(message);
        entry->bytes += bytes;
    } else {
        ++dropped_;
    }
    notify(message_event{id, std::move(message)}, after);
}

void tunnel_ring::close(std::uint64_t id, close_side side, std::chrono::system_clock::time_point at) {
    after_unlock after;
    std::lock_guard lock(mutex_);
    const auto entry = find_by_id(websockets_, id);
    if (entry == websockets_.end() || entry->summary.closed) return;
    entry->summary.closed = at;
    entry->summary.closed_by = side;
    notify(entry->summary, after);
}

std::vector<std::shared_ptr<const exchange_record>> tunnel_ring::exchanges(
    std::size_t limit) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<const exchange_record>> out;
    out.reserve(std::min(limit, exchanges_.size()));
    for (auto at = exchanges_.rbegin(); at != exchanges_.rend() && out.size() < limit; ++at) {
        out.push_back(at->record);
    }
    return out;
}

std::shared_ptr<const exchange_record> tunnel_ring::exchange(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto entry = find_by_id(exchanges_, id);
    return entry == exchanges_.end() ? nullptr : entry->record;
}

std::vector<websocket_summary> tunnel_ring::websockets(std::size_t limit) const {
    std::lock_guard lock(mutex_);
    std::vector<websocket_summary> out;
    out.reserve(std::min(limit, websockets_.size()));
    for (auto at = websockets_.rbegin(); at != websockets_.rend() && out.size() < limit; ++at) {
        out.push_back(at->summary);
    }
    return out;
}

std::optional<websocket_record> tunnel_ring::websocket(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto entry = find_by_id(websockets_, id);
    if (entry == websockets_.end()) return std::nullopt;
    return websocket_record{entry->summary, {entry->messages.begin(), entry->messages.end()}};
}

std::shared_ptr<subscription> tunnel_ring::subscribe(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const auto& reader) { return reader.expired(); });
    if (subscribers_.size() >= limits_.subscribers) return nullptr;
    auto reader = std::make_shared<subscription>(limits_.queue, std::move(wake));
    subscribers_.push_back(reader);
    return reader;
}

ring_stats tunnel_ring::stats() const {
    std::lock_guard lock(mutex_);
    return {exchanges_.size(), websockets_.size(), held_bytes(), dropped_};
}

bool tunnel_ring::give_oldest() {
    after_unlock after;
    std::unique_lock lock(mutex_, std::try_to_lock);
    return lock.owns_lock() && evict_oldest(0, after);
}

// Makes room for `bytes` more under both bounds, never evicting the record with id `spared`
// (the one room is made for), then counts them in.
bool tunnel_ring::make_room(std::uint64_t bytes, std::uint64_t spared, after_unlock& after) {
    // What can never fit evicts nothing.
    if (bytes > limits_.tunnel_bytes || bytes > budget_->limit()) return false;
    while (held_bytes() + bytes > limits_.tunnel_bytes) {
        if (!evict_oldest(spared, after)) return false;
    }
    while (!budget_->try_charge(bytes)) {
        // The server is full: below its share a tunnel takes from those above theirs.
        if (held_bytes() < budget_->share() && budget_->reclaim(this)) continue;
        if (!evict_oldest(spared, after)) return false;
    }
    bytes_.store(held_bytes() + bytes, std::memory_order_relaxed);
    return true;
}

// A held record grows from `held` to `bytes` counted bytes, or shrinks.
bool tunnel_ring::resize(std::size_t held, std::size_t bytes, std::uint64_t id,
                         after_unlock& after) {
    if (bytes <= held) {
        release(held - bytes);
        return true;
    }
    return make_room(bytes - held, id, after);
}

bool tunnel_ring::evict_oldest(std::uint64_t spared, after_unlock& after) {
    // The oldest entry of each deque that is not spared; ids grow with arrival.
    const auto first = [spared](auto& entries) {
        auto at = entries.begin();
        if (at != entries.end() && at->id() == spared) ++at;
        return at;
    };
    const auto exchange = first(exchanges_);
    const auto socket = first(websockets_);
    const bool has_exchange = exchange != exchanges_.end();
    const bool has_socket = socket != websockets_.end();
    if (!has_exchange && !has_socket) return false;
    if (has_exchange && (!has_socket || exchange->id() < socket->id())) {
        release(exchange->bytes);
        after.exchanges.push_back(std::move(*exchange));
        exchanges_.erase(exchange);
    } else {
        release(socket->bytes);
        after.websockets.push_back(std::move(*socket));
        websockets_.erase(socket);
    }
    refresh_oldest();
    return true;
}

void tunnel_ring::release(std::size_t bytes) {
    bytes_.store(held_bytes() - bytes, std::memory_order_relaxed);
    budget_->release(bytes);
}

void tunnel_ring::refresh_oldest() {
    std::int64_t oldest = no_record;
    if (!exchanges_.empty()) oldest = arrival(exchanges_.front().record->started);
    if (!websockets_.empty()) oldest = std::min(oldest, arrival(websockets_.front().summary.opened));
    oldest_.store(oldest, std::memory_order_relaxed);
}

void tunnel_ring::notify(const ring_event& event, after_unlock& after) {
    std::erase_if(subscribers_, [&](const std::weak_ptr<subscription>& weak) {
        auto reader = weak.lock();
        if (!reader) return true;
        if (reader->push(event)) after.woken.push_back(std::move(reader));
        return false;
    });
}

}  // namespace vexor::server::inspector

// A thread-safe map from an id to the sender of one consumer's queue: how a connection's reader
// finds the task that waits for what it just read.
#pragma once

#include "common/async_queue.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexor {

/// id -> queue_sender<T>. The lock is held for one map operation and a push that never waits.
/// Once closed, the map refuses inserts: its owner has gone.
template <class T>
class sender_map {
public:
    /// Registers `sender` under `id`; false (and the sender dropped) when the id is taken or the
    /// map is closed.
    bool insert(std::string id, queue_sender<T> sender) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        return senders_.try_emplace(std::move(id), std::move(sender)).second;
    }

    /// Removes the entry under `id` and returns its sender, if there was one.
    std::optional<queue_sender<T>> take(std::string_view id) {
        std::lock_guard lock(mutex_);
        auto found = senders_.find(std::string(id));
        if (found == senders_.end()) return std::nullopt;
        std::optional<queue_sender<T>> sender(std::move(found->second));
        senders_.erase(found);
        return sender;
    }

    /// Pushes `item` to the sender under `id`, keeping the entry; false without one.
    bool push(std::string_view id, T item) const {
        std::lock_guard lock(mutex_);
        auto found = senders_.find(std::string(id));
        return found != senders_.end() && found->second.push(std::move(item));
    }

    /// Refuses later inserts and hands back every registered sender.
    std::vector<queue_sender<T>> close() {
        std::unordered_map<std::string, queue_sender<T>> taken;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            taken.swap(senders_);
        }
        std::vector<queue_sender<T>> out;
        out.reserve(taken.size());
        for (auto& entry : taken) out.push_back(std::move(entry.second));
        return out;
    }

    /// Number of registered senders.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return senders_.size();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, queue_sender<T>> senders_;
    bool closed_ = false;
};

}  // namespace vexor

// ws_senders: the lock is held for exactly one map operation each time.
#include "client/ws_senders.hpp"

#include <mutex>
#include <utility>

namespace vexor {

void ws_senders::insert(const std::string& ws_id, local_sender sender) {
    local_sender replaced;  // dropped after the lock is released
    {
        std::unique_lock lock(mutex_);
        auto [it, inserted] = senders_.try_emplace(ws_id);
        if (!inserted) replaced = std::move(it->second);
        it->second = std::move(sender);
    }
}

std::optional<local_sender> ws_senders::remove(const std::string& ws_id) {
    std::unique_lock lock(mutex_);
    auto it = senders_.find(ws_id);
    if (it == senders_.end()) return std::nullopt;
    std::optional<local_sender> removed(std::move(it->second));
    senders_.erase(it);
    return removed;
}

bool ws_senders::push(const std::string& ws_id, local_message message) const {
    std::shared_lock lock(mutex_);
    auto it = senders_.find(ws_id);
    if (it == senders_.end()) return false;
    return it->second.push(std::move(message));
}

}  // namespace vexor

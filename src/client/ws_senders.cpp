// ws_senders: the lock is held for exactly one map operation each time; senders that leave the
// map are dropped after the lock is released.
#include "client/ws_senders.hpp"

#include <mutex>
#include <utility>

namespace vexor {

std::uint64_t ws_senders::insert(const std::string& ws_id, local_sender sender) {
    local_sender replaced;  // declared before the lock, so destroyed after its release
    std::unique_lock lock(mutex_);
    const std::uint64_t registration = ++last_registration_;
    auto [it, inserted] = senders_.try_emplace(ws_id);
    if (!inserted) replaced = std::move(it->second.sender);
    it->second = entry{std::move(sender), registration};
    return registration;
}

std::optional<local_sender> ws_senders::remove(const std::string& ws_id) {
    std::unique_lock lock(mutex_);
    auto it = senders_.find(ws_id);
    if (it == senders_.end()) return std::nullopt;
    std::optional<local_sender> removed(std::move(it->second.sender));
    senders_.erase(it);
    return removed;
}

void ws_senders::remove(const std::string& ws_id, std::uint64_t registration) {
    local_sender removed;  // declared before the lock, so destroyed after its release
    std::unique_lock lock(mutex_);
    auto it = senders_.find(ws_id);
    if (it == senders_.end() || it->second.registration != registration) return;
    removed = std::move(it->second.sender);
    senders_.erase(it);
}

bool ws_senders::push(const std::string& ws_id, local_message message) const {
    std::shared_lock lock(mutex_);
    auto it = senders_.find(ws_id);
    if (it == senders_.end()) return false;
    return it->second.sender.push(std::move(message));
}

bridge_registration::bridge_registration(std::shared_ptr<ws_senders> senders, std::string ws_id)
    : senders_(std::move(senders)), ws_id_(std::move(ws_id)) {
    auto [sender, receiver] = make_queue<local_message>();
    receiver_ = std::move(receiver);
    registration_ = senders_->insert(ws_id_, std::move(sender));
}

bridge_registration::~bridge_registration() {
    if (senders_) senders_->remove(ws_id_, registration_);
}

}  // namespace vexor

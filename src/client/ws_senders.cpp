// ws_senders and a bridge's registration in it: plain map operations on the session's thread.
#include "client/ws_senders.hpp"

#include <utility>

namespace vexor::client {

std::pair<local_sender, local_receiver> make_local_queue(
    const boost::asio::any_io_executor& executor) {
    // Both ends share this queue; dropping the sender closes it, dropping the receiver also
    // discards its contents.
    auto queue = std::make_shared<bridge_queue>(executor);
    return {local_sender(queue), local_receiver(queue)};
}

std::uint64_t ws_senders::insert(const std::string& ws_id, local_sender sender) {
    // Counts across all ids and starts at 1, so 0 never names a registration.
    const std::uint64_t registration = ++last_registration_;
    // Assigning over an older entry drops, and so closes, the sender it held.
    senders_[ws_id] = entry{std::move(sender), registration};
    return registration;
}

std::optional<local_sender> ws_senders::remove(const std::string& ws_id) {
    auto it = senders_.find(ws_id);
    if (it == senders_.end()) return std::nullopt;
    // Moved out before the erase, so erasing does not close the queue and close_bridge can still
    // push its close message.
    std::optional<local_sender> removed(std::move(it->second.sender));
    senders_.erase(it);
    return removed;
}

void ws_senders::remove(const std::string& ws_id, std::uint64_t registration) {
    auto it = senders_.find(ws_id);
    // If bridges 1 and 2 both registered "a", the entry holds 2, and bridge 1's late removal
    // changes nothing.
    if (it == senders_.end() || it->second.registration != registration) return;
    senders_.erase(it);
}

bool ws_senders::push(const std::string& ws_id, local_message message) const {
    auto it = senders_.find(ws_id);
    if (it == senders_.end()) return false;
    return it->second.sender.push(std::move(message));
}

bridge_registration::bridge_registration(std::shared_ptr<ws_senders> senders, std::string ws_id)
    : senders_(std::move(senders)), ws_id_(std::move(ws_id)) {
    auto [sender, receiver] = make_local_queue(senders_->executor());
    receiver_ = std::move(receiver);
    // Uses the member, since the parameter was moved from.
    registration_ = senders_->insert(ws_id_, std::move(sender));
}

bridge_registration::~bridge_registration() {
    // A moved-from registration has no map, so only the final holder removes the entry.
    if (senders_) senders_->remove(ws_id_, registration_);
}

}  // namespace vexor::client

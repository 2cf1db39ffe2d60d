// Claiming names, with the takeover of tunnels whose client no longer answers.
#include "server/tunnel/tunnel_table.hpp"

namespace vexor::server {

boost::asio::awaitable<tunnel_table::claim_result> tunnel_table::claim(
    std::shared_ptr<tunnel> newcomer, std::chrono::steady_clock::duration probe_timeout) {
    bool probed = false;
    for (;;) {
        std::shared_ptr<tunnel> holder;
        {
            std::lock_guard lock(mutex_);
            auto [slot, inserted] = tunnels_.try_emplace(newcomer->name(), newcomer);
            if (!inserted) holder = slot->second;
        }
        if (!holder) co_return probed ? claim_result::replaced : claim_result::claimed;
        // Names are short enough to be forged: only the token that holds a name may have it back.
        if (!same_digest(holder->token(), newcomer->token())) co_return claim_result::taken;

        // No lock is held while the older tunnel is asked: the answer takes a round trip.
        if (co_await holder->answers_ping(probe_timeout)) co_return claim_result::refused;
        probed = true;

        bool taken = false;
        {
            std::lock_guard lock(mutex_);
            auto found = tunnels_.find(newcomer->name());
            if (found != tunnels_.end() && found->second == holder) {
                found->second = newcomer;
                taken = true;
            }
        }
        if (taken) {
            holder->drop();
            co_return claim_result::replaced;
        }
        // Someone else changed the name's holder meanwhile: look again.
    }
}

std::shared_ptr<tunnel> tunnel_table::find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto found = tunnels_.find(std::string(name));
    return found == tunnels_.end() ? nullptr : found->second;
}

bool tunnel_table::remove(const tunnel& owner) {
    std::lock_guard lock(mutex_);
    auto found = tunnels_.find(owner.name());
    if (found == tunnels_.end() || found->second.get() != &owner) return false;
    tunnels_.erase(found);
    return true;
}

std::vector<std::shared_ptr<tunnel>> tunnel_table::all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<tunnel>> out;
    out.reserve(tunnels_.size());
    for (const auto& entry : tunnels_) out.push_back(entry.second);
    return out;
}

std::size_t tunnel_table::size() const {
    std::lock_guard lock(mutex_);
    return tunnels_.size();
}

}  // namespace vexor::server

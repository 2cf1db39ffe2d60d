// The table of rings: a map under a lock that only tunnel registration and the inspector's own
// requests take.
#include "server/inspector/ring_table.hpp"

namespace vexor::server::inspector {

ring_table::ring_table(const ring_limits& limits, std::uint64_t memory)
    : limits_(limits), budget_(std::make_shared<record_budget>(memory)) {}

std::shared_ptr<tunnel_ring> ring_table::open(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto at = rings_.find(name);
    if (at == rings_.end()) {
        at = rings_.emplace(std::string(name),
                            std::make_shared<tunnel_ring>(std::string(name), limits_, budget_))
                 .first;
    }
    return at->second;
}

std::shared_ptr<tunnel_ring> ring_table::find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const auto at = rings_.find(name);
    return at == rings_.end() ? nullptr : at->second;
}

void ring_table::remove(std::string_view name) {
    std::shared_ptr<tunnel_ring> gone;  // freed once the lock is let go
    std::lock_guard lock(mutex_);
    if (const auto at = rings_.find(name); at != rings_.end()) {
        gone = std::move(at->second);
        rings_.erase(at);
    }
}

std::vector<std::shared_ptr<tunnel_ring>> ring_table::all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<tunnel_ring>> out;
    out.reserve(rings_.size());
    for (const auto& [name, ring] : rings_) out.push_back(ring);
    return out;
}

}  // namespace vexor::server::inspector

// The rings of a budget, and taking the server's oldest record for a tunnel short of its share.
#include "server/inspector/record_budget.hpp"

#include "server/inspector/tunnel_ring.hpp"

#include <algorithm>

namespace vexor::server::inspector {

// Keeps the rings that charge the budget in a list under one lock, and mirrors the list's size in
// an atomic so that share() needs no lock. reclaim holds the same lock while it asks rings for a
// record, so no ring can be delisted in the middle of that.
void record_budget::enlist(tunnel_ring* ring) {
    std::lock_guard lock(mutex_);
    rings_.push_back(ring);
    rings_count_.store(rings_.size(), std::memory_order_relaxed);
}

void record_budget::delist(tunnel_ring* ring) {
    std::lock_guard lock(mutex_);
    std::erase(rings_, ring);
    rings_count_.store(rings_.size(), std::memory_order_relaxed);
}

bool record_budget::reclaim(const tunnel_ring* asking) {
    std::lock_guard lock(mutex_);
    const std::uint64_t fair = share();
    std::vector<tunnel_ring*> over;
    for (tunnel_ring* ring : rings_) {
        // A ring at exactly its share is left alone: with a limit of 100 bytes and 4 rings, only
        // one holding more than 25 is asked.
        if (ring != asking && ring->held_bytes() > fair) over.push_back(ring);
    }
    std::sort(over.begin(), over.end(), [](const tunnel_ring* a, const tunnel_ring* b) {
        return a->oldest_arrival() < b->oldest_arrival();
    });
    for (tunnel_ring* ring : over) {
        if (ring->give_oldest()) return true;
    }
    return false;
}

}  // namespace vexor::server::inspector

// The per-address bucket table: a hash index into a recency list.
#include "server/tenants/address_buckets.hpp"

#include <cassert>

namespace vexor::server::tenants {

// Keeps a token bucket per address in a recency list, with a hash index from address to list node.
// take moves a known address to the front or adds a new one there, so the back holds the one taken
// from least recently; wait reads a bucket without moving it.
address_buckets::address_buckets(std::size_t capacity) : capacity_(capacity) {
    assert(capacity > 0);
    index_.reserve(capacity);
}

std::optional<std::chrono::seconds> address_buckets::take(const peer_address& address,
                                                          const rate_limit& limit,
                                                          clock_time now) {
    if (!limit.limits()) return std::nullopt;
    auto found = index_.find(address);
    if (found != index_.end()) {
        // splice relinks the node in place, so the iterator stored in the index stays valid.
        order_.splice(order_.begin(), order_, found->second);
        return found->second->bucket.take(limit, now);
    }
    if (index_.size() == capacity_) {
        // The index entry goes first: its key is read from the node that pop_back destroys.
        index_.erase(order_.back().address);
        order_.pop_back();
    }
    order_.push_front(entry{address, token_bucket{}});
    index_.emplace(address, order_.begin());
    return order_.front().bucket.take(limit, now);
}

std::optional<std::chrono::seconds> address_buckets::wait(const peer_address& address,
                                                          const rate_limit& limit,
                                                          clock_time now) const {
    const auto found = index_.find(address);
    if (found == index_.end()) return std::nullopt;  // a new bucket is full
    return found->second->bucket.wait(limit, now);
}

}  // namespace vexor::server::tenants

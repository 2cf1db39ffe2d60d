// A token bucket per visitor address, in a table of bounded size that forgets the addresses seen
// least recently.
#pragma once

#include "server/tenants/address_range.hpp"
#include "server/tenants/recency_map.hpp"
#include "server/tenants/token_bucket.hpp"

#include <chrono>
#include <cstddef>
#include <optional>

namespace vexor::server::tenants {

/// At most capacity() addresses, each with its bucket. A new address starts with a full bucket,
/// so forgetting one that has refilled changes nothing; past the capacity the address seen least
/// recently is forgotten, which can only give it more than its due, never less. Not for
/// concurrent use.
class address_buckets {
public:
    /// Most addresses kept unless told otherwise: about 100 bytes each.
    static constexpr std::size_t default_capacity = 1024;

    explicit address_buckets(std::size_t capacity = default_capacity) : table_(capacity) {}

    /// token_bucket::take on `address`'s bucket, which it adds when needed. A hash lookup.
    std::optional<std::chrono::seconds> take(const peer_address& address, const rate_limit& limit,
                                             clock_time now) {
        if (!limit.limits()) return std::nullopt;
        return table_.emplace(address, token_bucket{}).take(limit, now);
    }

    /// token_bucket::wait on `address`'s bucket; changes nothing.
    std::optional<std::chrono::seconds> wait(const peer_address& address, const rate_limit& limit,
                                             clock_time now) const {
        const token_bucket* bucket = table_.peek(address);
        return bucket ? bucket->wait(limit, now) : std::nullopt;  // a new bucket is full
    }

    /// Addresses kept now.
    std::size_t size() const { return table_.size(); }

private:
    recency_map<peer_address, token_bucket, peer_address_hash> table_;
};

}  // namespace vexor::server::tenants

// The rings of every tunnel on this server, by name, with the byte budget they share.
#pragma once

#include "server/inspector/record_budget.hpp"
#include "server/inspector/tunnel_ring.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vexor::server::inspector {

/// The server's rings; safe to use from any thread. A tunnel looks its ring up once, when it
/// registers, and keeps the pointer for its exchanges: no request takes this table's lock. A
/// ring outlives its tunnel's connection until remove(), so that a client that reconnects under
/// the same name finds its records again.
class ring_table {
public:
    /// A table whose rings have `limits` and share a budget of `memory` bytes.
    ring_table(const ring_limits& limits, std::uint64_t memory);

    ring_table(const ring_table&) = delete;
    ring_table& operator=(const ring_table&) = delete;

    /// The ring of tunnel `name`, made empty on first use.
    std::shared_ptr<tunnel_ring> open(std::string_view name);

    /// The ring of tunnel `name`, or null.
    std::shared_ptr<tunnel_ring> find(std::string_view name) const;

    /// Forgets the ring of tunnel `name` (a tunnel closed by the operator): its memory goes once
    /// the last exchange holding it ends.
    void remove(std::string_view name);

    /// Every ring, in name order.
    std::vector<std::shared_ptr<tunnel_ring>> all() const;

    /// The budget the rings share.
    const record_budget& budget() const { return *budget_; }

private:
    const ring_limits limits_;
    const std::shared_ptr<record_budget> budget_;
    mutable std::mutex mutex_;  // guards rings_
    std::map<std::string, std::shared_ptr<tunnel_ring>, std::less<>> rings_;
};

}  // namespace vexor::server::inspector

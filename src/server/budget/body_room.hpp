// The memory a visitor's request body holds while it is read and relayed: the bytes its buffers
// occupy, taken from the server's body budget and, with a limit per address, from the share of
// the visitor's address.
#pragma once

#include "protocol/limits.hpp"
#include "server/budget/address_budget.hpp"
#include "server/budget/body_budget.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vexor::server {

/// Bytes a connection reads at a time while a large body comes.
inline constexpr std::size_t body_read_size = protocol::http_body_read;

/// Bytes a connection's read buffer has for a request head and small bodies; a larger body gets
/// body_read_size for its reads, counted as part of its room.
inline constexpr std::size_t head_read_size = 4096;

/// What a body announced as `length` bytes holds once it is in: its buffer, as large as
/// byte_buffer makes one for that many bytes, and the larger read buffer if it needs more than
/// one read.
std::size_t announced_body_room(std::uint64_t length);

/// Room for one request body; given back when destroyed or reset. Move-only; one thread at a
/// time.
class body_room {
public:
    /// Room that holds nothing and cannot grow.
    body_room() = default;
    /// Room from `budget` for a visitor at `address`; with `shares`, also within that address's
    /// share.
    body_room(std::shared_ptr<body_budget> budget, std::shared_ptr<address_budget> shares,
              std::string address)
        : budget_(std::move(budget)), shares_(std::move(shares)), address_(std::move(address)) {}

    /// The bytes held.
    std::size_t size() const { return room_.size(); }

    /// Takes `bytes` for an empty room: at once from the address's share if it has them (false
    /// otherwise), then from the budget, waiting for them until `deadline` (false if they are
    /// not free by then).
    boost::asio::awaitable<bool> reserve(std::size_t bytes,
                                         std::chrono::steady_clock::time_point deadline);

    /// Grows the room to `bytes` if both the share and the budget have what it lacks now; false
    /// otherwise. Never waits.
    bool cover(std::size_t bytes);

    /// Gives every byte back.
    void reset();

private:
    std::shared_ptr<body_budget> budget_;
    std::shared_ptr<address_budget> shares_;  // null: no limit per address
    std::string address_;
    budget_hold room_;
    address_hold share_;
};

}  // namespace vexor::server

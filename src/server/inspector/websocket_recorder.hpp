// Recording one relayed WebSocket: when it opened, its messages both ways, when and by whom it
// was closed.
#pragma once

#include "server/inspector/credential_mask.hpp"
#include "server/inspector/exchange_record.hpp"
#include "server/inspector/tunnel_ring.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vexor::server::inspector {

/// The record of one relayed WebSocket, owned by its relay and used on the relay's thread (both
/// of its pumps run there). Each message costs a copy of its first message_capture_limit bytes
/// and one short hold of the ring's lock; the ring keeps the last websocket_messages_kept.
///
/// The relay constructs it once the visitor's upgrade is accepted, calls message() for each
/// message read from the visitor (in) or written to it (out), and closed() once either side
/// ends; a recorder destroyed before that records the server as the side that closed. A
/// default-constructed recorder (--inspect off) records nothing.
class websocket_recorder {
public:
    /// Records nothing.
    websocket_recorder() = default;

    /// Records, in `ring`, the opening of a WebSocket upgraded from the request that `visitor`
    /// sent for `target` with `headers` (basic credentials masked when asked).
    websocket_recorder(std::shared_ptr<tunnel_ring> ring, std::string_view visitor,
                       std::string_view target, const protocol::header_list& headers,
                       basic_credentials credentials,
                       std::chrono::system_clock::time_point opened =
                           std::chrono::system_clock::now());

    websocket_recorder(websocket_recorder&&) noexcept = default;
    websocket_recorder& operator=(websocket_recorder&&) noexcept = delete;
    ~websocket_recorder();

    /// True while recording: opened, kept by its ring, not closed.
    bool recording() const { return ring_ != nullptr; }

    /// The WebSocket's id in its ring; 0 when nothing is recorded.
    std::uint64_t id() const { return id_; }

    /// A whole message that went `direction`.
    void message(message_direction direction, message_kind kind, std::string_view payload,
                 std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

    /// The WebSocket has ended, closed by `side`.
    void closed(close_side side,
                std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

private:
    std::shared_ptr<tunnel_ring> ring_;  // null: not recording
    std::uint64_t id_ = 0;
};

}  // namespace vexor::server::inspector

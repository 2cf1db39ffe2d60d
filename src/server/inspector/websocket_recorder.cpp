// The WebSocket recorder: a head shared with the ring, and each message handed over as made.
#include "server/inspector/websocket_recorder.hpp"

#include <cassert>
#include <utility>

namespace vexor::server::inspector {

// Turns one relayed WebSocket into calls on its tunnel's ring. The constructor copies the request
// into a head and opens an entry, whose id the later messages and the close carry. A non-null
// ring_ is the whole recording state: without it, messages and the close do nothing.
websocket_recorder::websocket_recorder(std::shared_ptr<tunnel_ring> ring,
                                       std::string_view visitor, std::string_view target,
                                       const protocol::header_list& headers,
                                       basic_credentials credentials,
                                       std::chrono::system_clock::time_point opened) {
    assert(ring);
    auto head = std::make_shared<request_head>();
    head->visitor = visitor;
    head->method = "GET";  // an upgrade is always one
    head->target = target;
    head->headers = headers;
    if (credentials == basic_credentials::masked) {
        head->credentials_masked = mask_basic_credentials(head->headers);
    }
    websocket_summary summary;
    summary.opened = opened;
    summary.request = std::move(head);
    id_ = ring->open(std::move(summary));
    // Id 0 means the ring had no room for the entry; ring_ then stays null and nothing more is
    // recorded.
    if (id_ != 0) ring_ = std::move(ring);
}

websocket_recorder::~websocket_recorder() {
    if (recording()) closed(close_side::server);
}

void websocket_recorder::message(message_direction direction, message_kind kind,
                                 std::string_view payload,
                                 std::chrono::system_clock::time_point at) {
    if (!recording()) return;
    auto made = std::make_shared<websocket_message>();
    made->direction = direction;
    made->kind = kind;
    made->payload.append(payload, message_capture_limit);
    made->at = at;
    ring_->add_message(id_, std::move(made));
}

void websocket_recorder::closed(close_side side, std::chrono::system_clock::time_point at) {
    // Emptied before the close is reported, so a second call or the destructor reports nothing;
    // the moved-out pointer holds the ring until close returns.
    if (recording()) std::exchange(ring_, nullptr)->close(id_, side, at);
}

}  // namespace vexor::server::inspector

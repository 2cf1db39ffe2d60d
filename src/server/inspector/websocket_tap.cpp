// The record step of a relayed WebSocket.
#include "server/inspector/websocket_tap.hpp"

#include "server/inspector/tunnel_watch.hpp"

namespace vexor::server::inspector {

// Keeps the tunnel's count of open WebSockets in step with the ring's record of this one. The
// first close, explicit or from the destructor, lowers the count, ends the record and clears
// watch_, so later closes return early.
websocket_tap::websocket_tap(tunnel_watch* watch, std::string_view visitor,
                             std::string_view target, const protocol::header_list& fields)
    : watch_(watch),
      recorder_(watch ? websocket_recorder(watch->ring, visitor, target, fields,
                                           watch->credentials)
                      : websocket_recorder()) {
    if (watch_) watch_->websockets.fetch_add(1, std::memory_order_relaxed);
}

websocket_tap::~websocket_tap() { close(close_side::server); }

void websocket_tap::close(close_side side) {
    if (!watch_) return;
    watch_->websockets.fetch_sub(1, std::memory_order_relaxed);
    // The ring may have kept no entry, yet the WebSocket was still counted above.
    if (recorder_.recording()) recorder_.closed(side);
    watch_ = nullptr;
}

}  // namespace vexor::server::inspector

// The record step of a relayed WebSocket: its opening, its messages both ways and its end,
// recorded in its tunnel's ring and counted for the operator's list.
#pragma once

#include "protocol/message.hpp"
#include "server/inspector/websocket_recorder.hpp"

#include <string_view>

namespace vexor::server::inspector {

struct tunnel_watch;

/// One relayed WebSocket's record step, owned by its relay and used on the relay's thread.
/// Made for a tunnel without a watch (--inspect off) it does nothing. The first close() says who
/// ended it; destroyed without one, the server did.
class websocket_tap {
public:
    /// Records the opening of a WebSocket that `visitor` upgraded from `target` with `fields`.
    websocket_tap(tunnel_watch* watch, std::string_view visitor, std::string_view target,
                  const protocol::header_list& fields);
    ~websocket_tap();

    websocket_tap(const websocket_tap&) = delete;
    websocket_tap& operator=(const websocket_tap&) = delete;

    /// A whole message from the visitor (in) or to it (out).
    void message(message_direction direction, bool binary, std::string_view payload) {
        if (recorder_.recording()) {
            recorder_.message(direction, binary ? message_kind::binary : message_kind::text,
                              payload);
        }
    }

    /// The WebSocket ended, closed by `side`; later calls change nothing.
    void close(close_side side);

private:
    tunnel_watch* watch_;  // null when nothing is recorded or once closed
    websocket_recorder recorder_;
};

}  // namespace vexor::server::inspector

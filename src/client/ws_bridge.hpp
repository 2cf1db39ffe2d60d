// Relayed WebSocket connections: each WebSocketUpgrade is joined to the local application.
#pragma once

#include "client/outgoing_queue.hpp"
#include "client/ws_senders.hpp"
#include "protocol/message.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

namespace vexor {

/// Starts a detached bridge task on `executor` for `upgrade`; on failure it prints one
/// "Error handling WebSocket upgrade: " line and sends nothing.
void start_bridge_task(boost::asio::any_io_executor executor, protocol::WebSocketUpgrade upgrade,
                       outgoing_sender outgoing, std::shared_ptr<ws_senders> senders,
                       std::uint16_t local_port);

}  // namespace vexor

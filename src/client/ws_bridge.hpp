// Relayed WebSocket connections: each WebSocketUpgrade is joined to the local application.
#pragma once

#include "client/outgoing_queue.hpp"
#include "client/ws_senders.hpp"
#include "protocol/message.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace vexor {

/// The session's side of a WebSocketMessage from the server: decodes the payload (dropping it
/// when it is not valid Base64), turns text into valid UTF-8 and pushes it to the bridge
/// registered under its ws_id; without a bridge the message is dropped.
void forward_to_bridge(const ws_senders& senders, const protocol::WebSocketMessage& message);

/// The session's side of a WebSocketClose from the server: removes the bridge's entry and queues
/// a close without status code on it; an unknown ws_id changes nothing.
void close_bridge(ws_senders& senders, const std::string& ws_id);

/// Starts a detached bridge task on `executor` for `upgrade`; on failure it prints one
/// "Error handling WebSocket upgrade: " line and sends nothing.
void start_bridge_task(boost::asio::any_io_executor executor, protocol::WebSocketUpgrade upgrade,
                       outgoing_sender outgoing, std::shared_ptr<ws_senders> senders,
                       std::uint16_t local_port);

}  // namespace vexor

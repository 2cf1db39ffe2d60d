// Relayed WebSocket connections.
#include "client/ws_bridge.hpp"

namespace vexor {

void forward_to_bridge(const ws_senders&, const protocol::WebSocketMessage&) {}

void close_bridge(ws_senders&, const std::string&) {}

void start_bridge_task(boost::asio::any_io_executor, protocol::WebSocketUpgrade, outgoing_sender,
                       std::shared_ptr<ws_senders>, std::uint16_t) {}

}  // namespace vexor

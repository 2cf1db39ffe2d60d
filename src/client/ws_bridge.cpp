// Relayed WebSocket connections.
#include "client/ws_bridge.hpp"

namespace vexor {

void start_bridge_task(boost::asio::any_io_executor, protocol::WebSocketUpgrade, outgoing_sender,
                       std::shared_ptr<ws_senders>, std::uint16_t) {}

}  // namespace vexor

// Relayed HTTP requests: each ProxyRequest is carried out against the local application.
#pragma once

#include "client/http_client.hpp"
#include "client/outgoing_queue.hpp"
#include "protocol/message.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>

namespace vexor {

/// Starts a detached request task on `executor` for `request`; on failure it prints one
/// "Error handling proxy request: " line and sends nothing.
void start_request_task(boost::asio::any_io_executor executor, protocol::ProxyRequest request,
                        http_client client, outgoing_sender outgoing, std::uint16_t local_port);

}  // namespace vexor

// Relayed HTTP requests.
#include "client/proxy_request.hpp"

namespace vexor {

void start_request_task(boost::asio::any_io_executor, protocol::ProxyRequest, http_client,
                        outgoing_sender, std::uint16_t) {}

}  // namespace vexor

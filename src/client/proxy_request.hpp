// Relayed HTTP requests: each ProxyRequest is carried out against the local application.
#pragma once

#include "client/http_client.hpp"
#include "client/outgoing_queue.hpp"
#include "common/local_executor.hpp"
#include "protocol/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vexor::client {

/// A ProxyRequest's body as the session decoded it: the bytes, and whether its Base64 was valid.
struct received_body {
    body_bytes bytes;
    bool valid = true;
};

/// The request for the local application on `local_port`: the body (consumed; invalid Base64
/// fails with protocol::error::invalid_base64), the method checked as a token, the forwarded
/// fields, and the target of "http://localhost:<port>" + `path`. The first failing check decides
/// the error, in that order.
boost::system::result<http_request> make_local_request(std::string_view method,
                                                       std::string_view path,
                                                       protocol::header_list headers,
                                                       received_body body,
                                                       std::uint16_t local_port);

/// The ProxyResponse for `reply`, its headers filtered and grouped for relaying, written around
/// the reply's body; the reply is consumed, so neither its header strings nor its body are
/// copied.
outgoing_message make_proxy_response(std::string_view request_id, http_reply reply);

/// Carries out `request` (whose body is `body`) through `client` (whose application is on
/// `local_port`) and queues the ProxyResponse on `outgoing`; the error is the description of the
/// first failing step. Nothing is queued on failure.
local_awaitable<boost::system::result<void, std::string>> handle_proxy_request(
    protocol::ProxyRequest request, received_body body, http_client client,
    outgoing_sender outgoing, std::uint16_t local_port);

/// Starts a detached request task on `executor` (the session's, where `client` and `outgoing`
/// live) for `request`; on failure it prints one "Error handling proxy request: " line and sends
/// nothing.
void start_request_task(local_executor executor, protocol::ProxyRequest request,
                        received_body body, http_client client, outgoing_sender outgoing,
                        std::uint16_t local_port);

}  // namespace vexor::client

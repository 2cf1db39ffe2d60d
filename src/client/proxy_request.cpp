// Relayed HTTP requests: from ProxyRequest to the local application and back as ProxyResponse.
#include "client/proxy_request.hpp"

#include "common/console.hpp"
#include "client/http_rules.hpp"
#include "protocol/error.hpp"

#include <boost/asio/co_spawn.hpp>

#include <utility>

namespace vexor::client {

namespace {

constexpr std::string_view error_prefix = "Error handling proxy request: ";

local_awaitable<void> run_request_task(protocol::ProxyRequest request, received_body body,
                                       http_client client, outgoing_sender outgoing,
                                       std::uint16_t local_port) {
    auto outcome = co_await handle_proxy_request(std::move(request), std::move(body),
                                                 std::move(client), std::move(outgoing),
                                                 local_port);
    if (!outcome) print_err(std::string(error_prefix) + outcome.error());
}

}  // namespace

boost::system::result<http_request> make_local_request(std::string_view method,
                                                       std::string_view path,
                                                       protocol::header_list headers,
                                                       received_body body,
                                                       std::uint16_t local_port) {
    if (!body.valid) return make_error_code(protocol::error::invalid_base64);
    if (!is_http_token(method)) return make_error_code(request_error::invalid_method);

    http_request request;
    // Unknown and lower-case methods go out exactly as received.
    request.method = std::string(method);
    request.fields = forwarded_request_headers(std::move(headers));
    request.body = std::move(body.bytes);

    auto target = local_target(local_port, path);
    if (!target) return target.error();
    request.target = std::move(*target);
    return request;
}

outgoing_message make_proxy_response(std::string_view request_id, http_reply reply) {
    auto around = protocol::encode_proxy_response_around(
        request_id, reply.status, relayed_response_headers(std::move(reply.fields)));
    return outgoing_message(std::move(around.head), body_bytes::whole(std::move(reply.body)),
                            std::move(around.tail));
}

local_awaitable<boost::system::result<void, std::string>> handle_proxy_request(
    protocol::ProxyRequest request, received_body body, http_client client,
    outgoing_sender outgoing, std::uint16_t local_port) {
    auto local = make_local_request(request.method, request.path, std::move(request.headers),
                                    std::move(body), local_port);
    if (!local) co_return local.error().message();

    auto reply = co_await client.send(*local);
    if (!reply) {
        co_return "request to " + local_host(local_port) + " failed: " + reply.error().message();
    }
    // The request body is not needed any more; free it before the reply's text is built.
    local = http_request();

    // The reply is consumed here: its body goes on the queue with its message, and is let go
    // once written.
    if (!outgoing->push(make_proxy_response(request.request_id, std::move(*reply)))) {
        co_return make_error_code(request_error::response_undeliverable).message();
    }
    co_return boost::system::result<void, std::string>();
}

void start_request_task(local_executor executor, protocol::ProxyRequest request,
                        received_body body, http_client client, outgoing_sender outgoing,
                        std::uint16_t local_port) {
    boost::asio::co_spawn(executor,
                          run_request_task(std::move(request), std::move(body), std::move(client),
                                           std::move(outgoing), local_port),
                          // An escaped exception (memory exhaustion, say) ends the task with the
                          // same one line.
                          print_failure(std::string(error_prefix)));
}

}  // namespace vexor::client

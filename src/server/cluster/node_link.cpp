// Requests between nodes over their internal listeners.
#include "server/cluster/node_link.hpp"

#include "common/asio_aliases.hpp"
#include "common/http_text.hpp"
#include "common/request_head_writer.hpp"
#include "server/options/server_options.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/crypto.h>

#include <array>

namespace vexor::server {
namespace {

// The space belongs to the prefix, and the comparison is case-sensitive.
constexpr std::string_view bearer_prefix = "Bearer ";

}  // namespace

// The name is a view into `target`, taken as it stands without decoding, and is empty when nothing
// follows the path.
std::optional<std::string_view> probed_tunnel(std::string_view method, std::string_view target) {
    if (method != "POST" || !target.starts_with(probe_path)) return std::nullopt;
    return target.substr(probe_path.size());
}

bool is_node_field(std::string_view name) {
    return iequals(name, tunnel_field) || iequals(name, visitor_field) ||
           iequals(name, secret_field);
}

bool secret_matches(std::string_view offered, std::string_view secret) {
    // The lengths are compared apart: only the secret's bytes must not leak through timing.
    if (secret.empty() || offered.size() != secret.size()) return false;
    return CRYPTO_memcmp(offered.data(), secret.data(), secret.size()) == 0;
}

bool bearer_matches(std::string_view authorization, std::string_view secret) {
    if (!authorization.starts_with(bearer_prefix)) return false;
    return secret_matches(authorization.substr(bearer_prefix.size()), secret);
}

// Rewrites the visitor's head for the owner: framing fields are replaced by one computed from the
// body at hand, and the fields between nodes are added last.
std::string node_request_head(const visitor_request& request, std::string_view name,
                              std::string_view peer, std::string_view secret,
                              std::size_t body_size) {
    // Room for the fields of most visitors' requests.
    request_head_writer head(request.method, request.target, request.version, 256);
    bool announced = false;
    for (const auto& [field, value] : request.fields) {
        if (iequals(field, "content-length") || iequals(field, "transfer-encoding")) {
            // Remembers that the visitor declared a body, even an empty one. A POST with
            // Content-Length 0 keeps that field, while a GET that declared none and has no body
            // gets none.
            announced = true;
            continue;
        }
        // The first node has answered any 100-continue; the owner gets the body whole.
        if (iequals(field, "expect") || is_node_field(field)) {
            continue;
        }
        head.field(field, value);
    }
    if (announced || body_size > 0) head.field("Content-Length", std::to_string(body_size));
    head.field(tunnel_field, name);
    head.field(visitor_field, peer);
    head.field(secret_field, secret);
    return std::move(head).finish();
}

// Yields a connected stream with no deadline left on it; the caller sets its own before reading or
// writing.
asio::awaitable<boost::system::result<beast::tcp_stream>> connect_node(
    asio::any_io_executor executor, std::string address,
    std::chrono::steady_clock::duration timeout) {
    using result_type = boost::system::result<beast::tcp_stream>;
    // The stream's constructor takes anything, so a failure must say that it is one.
    auto failure = [](error_code ec) { return result_type(boost::system::in_place_error, ec); };
    const auto parsed = parse_listen_address(address);
    if (!parsed) co_return failure(asio::error::invalid_argument);
    error_code ec;
    // make_address accepts numeric addresses only and looks up no host names, so a name ends in
    // the error checked next.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(parsed->host, ec), parsed->port);
    if (ec) co_return failure(ec);
    beast::tcp_stream stream(executor);
    stream.expires_after(timeout);
    auto [connect_ec] = co_await stream.async_connect(endpoint, use_tuple);
    if (connect_ec) co_return failure(connect_ec);
    // Small writes go out at once. The error is not checked, since the connection works without
    // the option.
    stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    // Otherwise the connect deadline would still be running and could end a later read or write.
    stream.expires_never();
    co_return result_type(boost::system::in_place_value, std::move(stream));
}

// The strings are taken by value, so the coroutine owns them across its waits. Connecting has one
// time limit and the exchange another, so a timeout of 2 s allows about 4 s in all.
asio::awaitable<probe_answer> probe_node(asio::any_io_executor executor, std::string address,
                                         std::string name, std::string secret,
                                         std::chrono::steady_clock::duration timeout) {
    auto connected = co_await connect_node(executor, address, timeout);
    if (!connected) co_return probe_answer::unreachable;
    beast::tcp_stream& stream = *connected;
    http::request<http::empty_body> request(http::verb::post,
                                            std::string(probe_path) + name, 11);
    request.set(http::field::host, address);
    request.set(secret_field, secret);
    request.keep_alive(false);
    // One deadline for the write and the read together.
    stream.expires_after(timeout);
    auto [write_ec, written] = co_await http::async_write(stream, request, use_tuple);
    if (write_ec) co_return probe_answer::unreachable;
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    auto [read_ec, read] = co_await http::async_read(stream, buffer, response, use_tuple);
    if (read_ec) co_return probe_answer::unreachable;
    // Both 404 and 410 mean the name is not held there any more. Any other status says nothing
    // about the tunnel and counts as no answer.
    switch (response.result_int()) {
        case 200: co_return probe_answer::alive;
        case 404:
        case 410: co_return probe_answer::absent;
        default: co_return probe_answer::unreachable;
    }
}

}  // namespace vexor::server

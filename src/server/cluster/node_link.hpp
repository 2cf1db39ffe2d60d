// Requests from one node to another's internal listener: visitors relayed to the node that holds
// their tunnel, and probes of a tunnel whose token connects elsewhere.
#pragma once

#include "server/http/request_reader.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexor::server {

/// The field that names the tunnel a relayed visitor's request is for.
inline constexpr std::string_view tunnel_field = "X-Vexor-Tunnel";
/// The field that carries the visitor's IP address as the first node saw it.
inline constexpr std::string_view visitor_field = "X-Vexor-Visitor";
/// The field that carries the cluster's secret on requests between nodes. (A relayed visitor's
/// own Authorization field belongs to the application.)
inline constexpr std::string_view secret_field = "X-Vexor-Secret";
/// The path of a probe: this prefix, then the tunnel's name.
inline constexpr std::string_view probe_path = "/probe/";
/// The path of the metrics on the internal listener.
inline constexpr std::string_view metrics_path = "/metrics";

/// The tunnel a probe asks after: POST /probe/<name>; nothing for any other request.
std::optional<std::string_view> probed_tunnel(std::string_view method, std::string_view target);

/// True when `name`, in any letter case, is a field that only nodes set: such fields from a
/// visitor are never passed on, and an owner drops them before relaying.
bool is_node_field(std::string_view name);

/// True when `offered` is `secret`; the comparison takes the same time wherever the first
/// difference lies. An empty secret matches nothing.
bool secret_matches(std::string_view offered, std::string_view secret);

/// True when the Authorization value `authorization` is "Bearer <secret>", compared likewise.
bool bearer_matches(std::string_view authorization, std::string_view secret);

/// The head of a visitor's request as relayed to the node holding tunnel `name`: the request
/// line and the visitor's fields as received, without node fields and the fields that frame its
/// body, then Content-Length when the body is not empty or was announced, the node fields and
/// the secret. `peer` is the visitor's address.
std::string node_request_head(const visitor_request& request, std::string_view name,
                              std::string_view peer, std::string_view secret,
                              std::size_t body_size);

/// A TCP connection to the internal listener at `address` ("host:port"), made within `timeout`.
boost::asio::awaitable<boost::system::result<boost::beast::tcp_stream>> connect_node(
    boost::asio::any_io_executor executor, std::string address,
    std::chrono::steady_clock::duration timeout);

/// What a probe found.
enum class probe_answer {
    alive,        // the node holds the tunnel and its client answered a ping
    absent,       // the node does not hold the tunnel, or its client did not answer
    unreachable,  // the node did not answer in time
};

/// Asks the node at `address` whether its tunnel `name` is alive; its answer, which takes up to
/// its probe time-out, is awaited for `timeout`.
boost::asio::awaitable<probe_answer> probe_node(boost::asio::any_io_executor executor,
                                                std::string address, std::string name,
                                                std::string secret,
                                                std::chrono::steady_clock::duration timeout);

}  // namespace vexor::server

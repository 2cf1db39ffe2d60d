// The forward step for a request to a tunnel another node holds: the request sent on to that
// node's internal listener, its reply's head read, and the reply passed on as it comes.
#pragma once

#include "server/cluster/cluster_node.hpp"
#include "server/cluster/node_upstream.hpp"
#include "server/http/request_reader.hpp"
#include "server/options/server_options.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace vexor::server {

/// Whom a request goes to and from whom it comes.
struct node_forward_context {
    std::string_view tunnel;   // the tunnel's name
    std::string_view visitor;  // the visitor's address
    std::string_view secret;   // the cluster's
    const node_ref& owner;     // with an address: its heartbeat is alive
};

/// Sends `request` (its body read, unless it is a WebSocket upgrade, which goes on a connection
/// of its own) to the owner and reads its reply's head, within the time-outs of `options`.
/// Nothing when the owner cannot be reached.
boost::asio::awaitable<std::optional<node_reply>> forward_to_node(
    boost::asio::any_io_executor executor, const visitor_request& request,
    const node_forward_context& context, const server_options& options, bool upgrade);

/// Writes one piece of a reply to the visitor; false when the visitor is gone.
using reply_writer = std::function<boost::asio::awaitable<bool>(std::string_view)>;

/// Passes the node's reply on by `write`: its head as the node wrote it, then its body as the
/// visitor takes it, each piece of which must come within `piece_timeout`. True when all of it
/// was passed on.
boost::asio::awaitable<bool> pass_on_reply(node_reply& reply, const reply_writer& write,
                                           std::chrono::steady_clock::duration piece_timeout);

}  // namespace vexor::server

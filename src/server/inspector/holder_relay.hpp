// The inspector of a cluster: a tunnel's records live on the node that holds it, and any other
// node's inspector asks that node for them over the internal listener.
#pragma once

#include "server/inspector/inspect_api.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexor::server::inspector {

/// Asks the node whose internal listener is at `address` for an inspector request with `method`,
/// `target` (naming the tunnel with ?tunnel=) and `body`, as the cluster's own (its secret stands
/// for credentials this node has already checked), on behalf of a visitor at `visitor`. Its
/// answer, or nothing when the node cannot be reached in time or its answer is too large.
boost::asio::awaitable<std::optional<inspect_answer>> ask_holder(server_state& state,
                                                                 std::string address,
                                                                 std::string_view method,
                                                                 std::string target,
                                                                 std::string_view body,
                                                                 std::string_view visitor);

/// A connection to the node at `address` on which the live stream of tunnel `name` has been
/// asked for (its answer, head and events, is for the visitor to read as it comes); null when
/// the node cannot be reached in time.
boost::asio::awaitable<std::unique_ptr<boost::beast::tcp_stream>> open_holder_stream(
    server_state& state, std::string address, const std::string& name, std::string_view visitor);

}  // namespace vexor::server::inspector

// What this node answers other nodes that name no tunnel: probes of the tunnels it holds.
#pragma once

#include "server/tunnel/tunnel_table.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace vexor::server {

/// A short plain-text answer to another node.
struct node_answer {
    unsigned status = 200;
    std::string_view body;
};

/// The tunnel a probe asks after: POST /probe/<name>; nothing for any other request.
std::optional<std::string_view> probed_tunnel(std::string_view method, std::string_view target);

/// The answer to a probe of `name`: 404 "absent" when no tunnel here has it, 200 "alive" when
/// its client answers a ping within `timeout`, else 410 "gone" once the tunnel is dropped (its
/// name is released for the asking node).
boost::asio::awaitable<node_answer> answer_probe(std::string_view name,
                                                 const tunnel_table& tunnels,
                                                 std::chrono::steady_clock::duration timeout);

}  // namespace vexor::server

// What this node answers another node that asks whether a tunnel it holds is alive.
#pragma once

#include "server/tunnel/tunnel_table.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

namespace vexor::server {

/// A short plain-text answer to another node.
struct node_answer {
    unsigned status = 200;
    std::string_view body;
};

/// The answer to a probe of `name`: 404 "absent" when no tunnel here has it, 200 "alive" when
/// its client answers a ping within `timeout`, else 410 "gone" once the tunnel is dropped (its
/// name is released for the asking node).
boost::asio::awaitable<node_answer> answer_probe(std::string_view name,
                                                 const tunnel_table& tunnels,
                                                 std::chrono::steady_clock::duration timeout);

}  // namespace vexor::server

// A probe's answer: a ping of the tunnel's client, and the tunnel dropped when none comes.
#include "server/tunnel/probe_answer.hpp"

#include "server/ops/access_log.hpp"

#include <memory>

namespace vexor::server {

boost::asio::awaitable<node_answer> answer_probe(std::string_view name,
                                                 const tunnel_table& tunnels,
                                                 std::chrono::steady_clock::duration timeout) {
    std::shared_ptr<tunnel> held = tunnels.find(name);
    if (!held) co_return node_answer{404, "absent\n"};
    if (co_await held->answers_ping(timeout)) co_return node_answer{200, "alive\n"};
    // Its client is gone: the tunnel ends here, and its name is released for the asker.
    log_tunnel_event(held->name(), "dropped: no pong to another node's probe");
    held->drop();
    co_return node_answer{410, "gone\n"};
}

}  // namespace vexor::server

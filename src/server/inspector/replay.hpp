// Sending a recorded request through its tunnel again (a replay), recorded as a new exchange.
#pragma once

#include "server/inspector/replay_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace vexor::server {
struct server_state;
class tunnel;
}  // namespace vexor::server

namespace vexor::server::inspector {

/// Relays `replayed` to `target` as a visitor at `visitor` would send it (the tunnel's own checks
/// of visitors left out: the replay comes from its owner or the operator) and waits for its
/// reply, which is recorded, not written anywhere. The new exchange's id once it has its answer
/// (the application's or the server's own); 0 when the ring could not keep it.
boost::asio::awaitable<std::uint64_t> replay_exchange(server_state& state,
                                                      std::shared_ptr<tunnel> target,
                                                      replay_request replayed,
                                                      std::string_view visitor);

}  // namespace vexor::server::inspector

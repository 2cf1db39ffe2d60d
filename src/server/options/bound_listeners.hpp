// The one step after parsing that completes the options: what only opening the listeners tells.
// The options are final afterwards.
#pragma once

#include "server/options/server_options.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vexor::server {

/// What opening the listeners found: the public port's number and, on a node of a cluster, the
/// internal listener's, and whether that one took every address of the machine.
struct bound_listeners {
    std::uint16_t port = 0;
    std::optional<std::uint16_t> internal_port;
    bool internal_on_every_address = false;
};

/// `options` with the ports a listen address left to the system (port 0), the public port that
/// follows the listen port, and on a node the address other nodes reach it on (--advertise, by
/// default the internal listener's own). An error line instead when that address cannot be
/// known: the internal listener took every address and --advertise names none.
std::variant<server_options, std::string> with_bound_listeners(server_options options,
                                                               const bound_listeners& bound);

}  // namespace vexor::server

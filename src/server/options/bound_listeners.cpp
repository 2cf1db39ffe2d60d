// Completing the options with the listeners' ports.
#include "server/options/bound_listeners.hpp"

#include <utility>

namespace vexor::server {

// Puts the ports the system really bound into the options, which matters where the command line
// asked for port 0. The public port follows only while it is still 0, and everything after that
// needs both the configured and the bound internal listener.
std::variant<server_options, std::string> with_bound_listeners(server_options options,
                                                               const bound_listeners& bound) {
    options.listen.port = bound.port;
    if (options.public_port == 0) options.public_port = bound.port;
    if (!options.internal_listen || !bound.internal_port) return options;
    // Set before describe() below, so that the advertised address carries the bound port.
    options.internal_listen->port = *bound.internal_port;
    if (options.advertise.empty()) {
        if (bound.internal_on_every_address) {
            return "Error: --internal-listen " + describe(*options.internal_listen) +
                   " is every address; say with --advertise which one other nodes use";
        }
        options.advertise = describe(*options.internal_listen);
    }
    return options;
}

}  // namespace vexor::server

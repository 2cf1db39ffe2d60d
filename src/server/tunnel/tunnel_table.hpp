// The connected tunnels by name, and the rules for a second client whose token gives the same
// name: the same token replaces a tunnel that stopped answering; another token never does.
#pragma once

#include "server/tunnel/tunnel.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexor::server {

/// Connected tunnels, by name; safe to use from any thread.
class tunnel_table {
public:
    /// How a claim ended.
    enum class claim_result {
        claimed,   // the name is the newcomer's
        replaced,  // the name is the newcomer's; an unresponsive older tunnel was dropped
        refused,   // a live tunnel holds the name
        taken,     // a tunnel of another token holds the name
    };

    /// Claims the newcomer's name. A tunnel of another token that holds it keeps it, answering
    /// or not. A tunnel of the same token is asked for a pong: if one comes within
    /// `probe_timeout`, the claim is refused; otherwise the older tunnel is dropped and the
    /// newcomer takes the name at once.
    boost::asio::awaitable<claim_result> claim(std::shared_ptr<tunnel> newcomer,
                                               std::chrono::steady_clock::duration probe_timeout);

    /// The tunnel named `name`, or null.
    std::shared_ptr<tunnel> find(std::string_view name) const;

    /// Removes `owner` from its name, unless another tunnel has taken the name since; true when
    /// it was removed.
    bool remove(const tunnel& owner);

    /// Every connected tunnel.
    std::vector<std::shared_ptr<tunnel>> all() const;

    /// Number of connected tunnels.
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<tunnel>> tunnels_;
};

}  // namespace vexor::server

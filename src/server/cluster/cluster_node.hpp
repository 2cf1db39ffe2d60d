// This server as one node of a cluster: its connection to the registry in Redis, its heartbeat,
// the names of its tunnels kept registered, and the cached owners of other nodes' tunnels.
#pragma once

#include "server/cluster/redis_connection.hpp"
#include "server/options/redis_address.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexor::server {

/// Another node: its id and its internal listener's address ("host:port").
struct node_ref {
    std::string id;
    std::string address;  // empty: the node's heartbeat is gone
    bool operator==(const node_ref&) const = default;
};

/// What this node needs to know of the cluster.
struct cluster_settings {
    redis_address redis;
    std::string node_id;
    std::string advertise;  // "host:port" of this node's internal listener
    std::chrono::milliseconds entry_lifetime{90'000};  // of tunnel keys and the heartbeat
    std::chrono::milliseconds cycle{30'000};           // between heartbeats and refreshes
    std::chrono::milliseconds redis_timeout{2'000};    // for one command
};

/// This node's membership of the cluster. Lives on its home executor, which alone guards its
/// state; every public method may be called from any thread and does its work there, but for
/// the owners of other nodes' tunnels, which each asking thread caches for itself (a visitor's
/// request is routed without leaving its thread) and the home executor keeps up to date. Held by
/// a shared_ptr: its tasks keep it alive until they end.
class cluster_node : public std::enable_shared_from_this<cluster_node> {
public:
    /// How a claim of a name ended.
    enum class claim_outcome {
        claimed,      // the name is this node's
        held,         // another node holds it for the same token: see `holder`
        taken,        // it is held for another token
        unavailable,  // Redis cannot be reached
    };
    struct claim_result {
        claim_outcome what = claim_outcome::unavailable;
        node_ref holder;
    };

    /// Called (on the home executor) with the names this node held but another node now holds.
    using lost_fn = std::function<void(std::vector<std::string>)>;

    /// A node with `settings` living on `home`, asked for owners on the threads of `askers`
    /// (owner_of from any other thread asks Redis every time); `lost` hears of names taken from
    /// it.
    cluster_node(cluster_settings settings, boost::asio::any_io_executor home,
                 std::vector<boost::asio::any_io_executor> askers, lost_fn lost);

    const cluster_settings& settings() const { return settings_; }

    /// Keeps the connections to Redis, the heartbeat and this node's names registered until
    /// stop(); reconnects while Redis cannot be reached. Runs on the home executor.
    boost::asio::awaitable<void> run();

    /// Ends run(): this node's heartbeat is removed first (bounded by the command time-out).
    boost::asio::awaitable<void> stop();

    /// True while this node can reach Redis.
    bool reachable() const { return reachable_.load(); }

    /// Round trip of the last command that Redis answered, in seconds.
    double last_round_trip() const { return last_round_trip_.load(); }

    /// Claims `name` for this node's tunnel of the token whose hex digest is `token`; once
    /// claimed, it is kept registered, with the digest, until released.
    boost::asio::awaitable<claim_result> claim(std::string name, std::string token);

    /// Moves `name` from node `from` to this node, if it is held for `token`: true when it was
    /// moved, false when another node or token holds it now, nothing when Redis cannot be
    /// reached.
    boost::asio::awaitable<std::optional<bool>> take_over(std::string name, std::string from,
                                                          std::string token);

    /// Gives `name` up, if this node still holds it.
    boost::asio::awaitable<void> release(std::string name);

    /// The other node that holds `name`, from the cache or Redis; nothing when no other node holds
    /// it or Redis cannot be reached. An owner without an address is a node that does not answer.
    boost::asio::awaitable<std::optional<node_ref>> owner_of(std::string name);

    /// Drops the cached owner of `name`.
    void forget(std::string_view name);

    /// The other nodes whose heartbeat the registry holds; none when Redis cannot be reached.
    boost::asio::awaitable<std::vector<node_ref>> other_nodes();

    /// The cached owner of `name` did not answer. Until a claim of the name is announced, or its
    /// registry entry has had time to expire twice over, owner_of reports it as a node that does
    /// not answer, also once the entry is gone: its visitors are told the tunnel is unreachable
    /// (502) rather than unknown (404) while its client comes back elsewhere.
    void owner_unreachable(std::string_view name);

private:
    // The public operations on the home executor; `self` keeps the node alive while they run.
    boost::asio::awaitable<void> stop_here(std::shared_ptr<cluster_node> self);
    boost::asio::awaitable<claim_result> claim_here(std::shared_ptr<cluster_node> self,
                                                    std::string name, std::string token);
    boost::asio::awaitable<std::optional<bool>> take_over_here(std::shared_ptr<cluster_node> self,
                                                               std::string name, std::string from,
                                                               std::string token);
    boost::asio::awaitable<void> release_here(std::shared_ptr<cluster_node> self, std::string name);
    boost::asio::awaitable<std::vector<node_ref>> other_nodes_here(
        std::shared_ptr<cluster_node> self);
    boost::asio::awaitable<std::optional<node_ref>> look_up_here(
        std::shared_ptr<cluster_node> self, std::string name);

    struct cached_owner {
        node_ref owner;
        std::optional<std::chrono::steady_clock::time_point> unreachable_since;
    };
    // What one asking thread knows of other nodes' tunnels' owners; only that thread touches it.
    using owner_cache = std::unordered_map<std::string, cached_owner>;

    // The calling thread's cache, null on a thread that is not an asker.
    owner_cache* cache_here();

    // Runs `change` on every asker's cache, on its thread.
    template <class Change>
    void change_every_cache(Change change);

    boost::asio::awaitable<redis_connection::result_type> call(std::vector<std::string> args);
    boost::asio::awaitable<bool> connect();
    boost::asio::awaitable<void> subscribe(std::shared_ptr<redis_connection> subscriber);
    boost::asio::awaitable<bool> refresh();
    void lose_connection();

    const cluster_settings settings_;
    const boost::asio::any_io_executor home_;
    const std::vector<boost::asio::any_io_executor> askers_;
    const lost_fn lost_;
    std::atomic<bool> reachable_{false};
    std::atomic<double> last_round_trip_{0.0};

    // The rest is used on the home executor only.
    std::shared_ptr<redis_connection> commands_;
    std::shared_ptr<redis_connection> subscriber_;
    boost::asio::steady_timer wake_;
    bool stopping_ = false;
    std::map<std::string, std::string> held_;  // this node's claimed names, with their tokens

    // One per asker, each used on its asker's thread only.
    std::vector<owner_cache> caches_;
};

}  // namespace vexor::server

// The node's side of the registry: heartbeat, refreshes, claims, and the owners' cache.
#include "server/cluster/cluster_node.hpp"

#include "common/asio_aliases.hpp"
#include "common/console.hpp"
#include "common/run_on.hpp"
#include "common/runtime.hpp"
#include "server/cluster/registry_scripts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexor::server {
namespace {

using clock_type = std::chrono::steady_clock;

// A node that cannot reach Redis tries again this often.
constexpr std::chrono::milliseconds reconnect_delay{250};

// A lifetime of 90 s becomes "90000", the plain decimal count that Redis expects after PX.
std::string milliseconds(std::chrono::milliseconds duration) {
    return std::to_string(duration.count());
}

// Lays a script call out as EVAL wants it: the script, the number of keys, the keys, then the
// arguments. The count is what tells Redis where the keys end, so two keys and four arguments make
// nine elements with "2" in third place.
std::vector<std::string> eval(std::string_view script, std::vector<std::string> keys,
                              std::vector<std::string> args) {
    std::vector<std::string> command{"EVAL", std::string(script), std::to_string(keys.size())};
    for (auto& key : keys) command.push_back(std::move(key));
    for (auto& arg : args) command.push_back(std::move(arg));
    return command;
}

// The one key of a script about tunnel `name`.
std::vector<std::string> keys_of(const std::string& name) {
    return std::vector<std::string>(1, registry::tunnel_key(name));
}

// The text of array element `index`, or empty when it is missing or nil.
std::string element_text(const redis_reply& reply, std::size_t index) {
    if (index >= reply.elements.size()) return {};
    const redis_reply& element = reply.elements[index];
    return element.what == redis_reply::kind::string ? element.text : std::string();
}

}  // namespace

// The members are built in the order of their declaration: `wake_` uses `home_` and `caches_` is
// sized from `askers_`, so both must stay declared after what they read. The caches are never
// resized later, which keeps the pointers from cache_here() valid.
cluster_node::cluster_node(cluster_settings settings, asio::any_io_executor home,
                           std::vector<asio::any_io_executor> askers, lost_fn lost)
    : settings_(std::move(settings)),
      home_(std::move(home)),
      askers_(std::move(askers)),
      lost_(std::move(lost)),
      wake_(home_),
      caches_(askers_.size()) {}

// An asker and its cache share an index. The pointer is for use on the calling thread only.
cluster_node::owner_cache* cluster_node::cache_here() {
    for (std::size_t i = 0; i < askers_.size(); ++i) {
        if (running_on(askers_[i])) return &caches_[i];
    }
    return nullptr;
}

// Each asker gets its own copy of `change`, so anything it captures must be held by value. The
// captured `self` keeps the caches alive until the last copy has run.
template <class Change>
void cluster_node::change_every_cache(Change change) {
    for (std::size_t i = 0; i < askers_.size(); ++i) {
        run_on(askers_[i], [self = shared_from_this(), i, change] { change(self->caches_[i]); });
    }
}

// The one way commands reach Redis. An error reply from Redis still comes back as a reply and
// counts as a round trip, so callers check is_error() or the kind of the reply themselves.
asio::awaitable<redis_connection::result_type> cluster_node::call(std::vector<std::string> args) {
    if (!commands_ || !commands_->is_open()) co_return asio::error::not_connected;
    const auto started = clock_type::now();
    auto connection = commands_;
    auto reply = co_await connection->call(std::move(args), settings_.redis_timeout);
    if (!reply) {
        // A reconnect may have replaced `commands_` during the wait. A late failure on the old
        // connection must not take the new one down.
        if (commands_ == connection) lose_connection();
        co_return reply;
    }
    last_round_trip_.store(std::chrono::duration<double>(clock_type::now() - started).count());
    co_return reply;
}

// Puts the node in its unreachable state, and may run several times for one loss: the exchange
// lets only the first call print. The closed connections stay in their members, where is_open()
// tells run() to connect again.
void cluster_node::lose_connection() {
    const bool was_reachable = reachable_.exchange(false);
    if (commands_) commands_->close();
    if (subscriber_) subscriber_->close();
    // Without a subscription no move is heard, so a cached owner could be wrong for as long as it
    // stayed.
    change_every_cache([](owner_cache& owners) { owners.clear(); });
    if (was_reachable && !stopping_) print_err("Redis at " + describe(settings_.redis) + " is unreachable");
    // Cuts short the wait in run(), which would otherwise notice the loss only at the end of its
    // cycle.
    wake_.cancel();
}

// Opens two connections because one that has subscribed is kept for announcements. The members
// change only once both are open, and `reachable_` is left to refresh(), which sets it after Redis
// has taken the heartbeat.
asio::awaitable<bool> cluster_node::connect() {
    auto commands = co_await redis_connection::open(home_, settings_.redis, settings_.redis_timeout);
    if (!commands) co_return false;
    auto subscriber =
        co_await redis_connection::open(home_, settings_.redis, settings_.redis_timeout);
    if (!subscriber) {
        (*commands)->close();
        co_return false;
    }
    commands_ = std::move(*commands);
    subscriber_ = std::move(*subscriber);
    // A command connection that breaks between commands is noticed at once, not at the next one.
    asio::co_spawn(
        home_,
        [](std::shared_ptr<cluster_node> self,
           std::shared_ptr<redis_connection> watched) -> asio::awaitable<void> {
            co_await watched->wait_closed();
            // A watcher may wake after a reconnect; it then finds another connection here and
            // leaves it alone.
            if (self->commands_ == watched) self->lose_connection();
        }(shared_from_this(), commands_),
        print_failure("Watching the Redis connection failed: "));
    // Spawned rather than awaited, since the subscription lasts as long as its connection.
    asio::co_spawn(home_, subscribe(subscriber_),
                   print_failure("The Redis subscription failed: "));
    co_return true;
}

asio::awaitable<void> cluster_node::subscribe(std::shared_ptr<redis_connection> subscriber) {
    const auto self = shared_from_this();  // the node outlives its subscription
    // The handler holds a bare `this`, which `self` keeps valid until the handler is removed
    // below.
    subscriber->on_push([this](redis_reply message) {
        // ["message", channel, name]: the name's holder changed.
        if (message.what == redis_reply::kind::array && message.elements.size() == 3 &&
            message.elements[0].text == "message") {
            forget(message.elements[2].text);
        }
    });
    // Built before the co_await (g++ 12, see common/asio_aliases.hpp).
    std::vector<std::string> command{"SUBSCRIBE", std::string(registry::moves_channel)};
    // A refused or timed-out subscription falls through to the end and drops the connection, so
    // that run() tries again instead of caching owners whose moves it cannot hear.
    auto confirmed = co_await subscriber->call(std::move(command), settings_.redis_timeout);
    if (confirmed && !confirmed->is_error()) {
        // Moves announced before the subscription are unknown here: start from nothing.
        change_every_cache([](owner_cache& owners) { owners.clear(); });
        co_await subscriber->wait_closed();
    }
    // Removed before `self` goes out of scope, or a later push could reach a node that is gone.
    subscriber->on_push(nullptr);
    if (subscriber_ == subscriber) lose_connection();
}

// One cycle of upkeep: the heartbeat first, then all held names in one script call. False on any
// failure, upon which run() drops the connection.
asio::awaitable<bool> cluster_node::refresh() {
    // SET with PX writes the address and restarts its lifetime in one step. With the default 90 s
    // lifetime and 30 s cycle, the beats due at 30 s and 60 s can both fail before the key
    // expires.
    std::vector<std::string> beat{"SET", registry::node_key(settings_.node_id),
                                  settings_.advertise, "PX",
                                  milliseconds(settings_.entry_lifetime)};
    auto heartbeat = co_await call(std::move(beat));
    if (!heartbeat || heartbeat->is_error()) co_return false;

    // Only names whose claim is complete: a tunnel still claiming its name is not yet held.
    std::vector<std::string> held;
    std::vector<std::string> args{settings_.node_id, milliseconds(settings_.entry_lifetime)};
    // Names and tokens are copied in one pass, so that key i, argument i + 2 and reply element i
    // all concern the same name. Copies are needed because claims and releases can change `held_`
    // while the script runs.
    for (const auto& [name, token] : held_) {
        held.push_back(name);
        args.push_back(token);
    }
    if (!held.empty()) {
        std::vector<std::string> keys;
        keys.reserve(held.size());
        for (const auto& name : held) keys.push_back(registry::tunnel_key(name));
        auto renewed =
            co_await call(eval(registry::refresh_script, std::move(keys), std::move(args)));
        if (!renewed || renewed->is_error()) co_return false;
        std::vector<std::string> gone;
        // A zero marks a name this node no longer holds: for names a, b, c and a reply of 1, 0, 1
        // only b is lost. Names beyond the end of a short reply stay held.
        for (std::size_t i = 0; i < held.size() && i < renewed->elements.size(); ++i) {
            if (renewed->elements[i].integer == 0) gone.push_back(held[i]);
        }
        if (!gone.empty()) {
            // Erased before `lost_` is told, so the next refresh does not ask for these names
            // again.
            for (const auto& name : gone) held_.erase(name);
            lost_(std::move(gone));
        }
    }
    // Only a cycle that succeeded in full makes the node reachable, and the exchange prints the
    // line just on the change from unreachable.
    if (!reachable_.exchange(true)) {
        print_out("Redis at " + describe(settings_.redis) + " reached; node " +
                  settings_.node_id + " holds " + count_of(held.size(), "tunnel"));
    }
    co_return true;
}

asio::awaitable<void> cluster_node::run() {
    const auto self = shared_from_this();  // the node outlives its upkeep
    while (!stopping_) {
        bool connected = commands_ && commands_->is_open();
        if (!connected) connected = co_await connect();
        // A node without a connection skips the refresh and goes straight to the short wait.
        const bool refreshed = connected && co_await refresh();
        if (!refreshed && connected) lose_connection();
        // stop() may have run during the awaits above, when there was no wait for it to cancel.
        // Without this check the loop would sleep through one more delay before it ended.
        if (stopping_) break;
        wake_.expires_after(refreshed ? settings_.cycle
                                      : std::chrono::milliseconds(reconnect_delay));
        // The tuple takes the cancellation as a value instead of an exception; an early wake
        // simply starts the next round.
        co_await wake_.async_wait(use_tuple);
    }
}

asio::awaitable<void> cluster_node::stop() { return run_on(home_, stop_here(shared_from_this())); }

asio::awaitable<void> cluster_node::stop_here([[maybe_unused]] std::shared_ptr<cluster_node> self) {
    // Set before the first suspension, so that run() starts no new cycle and lose_connection()
    // does not report the closing as a failure.
    stopping_ = true;
    // The node's own names are released by its tunnels as they close; its heartbeat goes now,
    // so that a probe of a name left behind is not even tried.
    std::vector<std::string> command{"DEL", registry::node_key(settings_.node_id)};
    // The result is ignored: if the deletion fails, the heartbeat expires by its own lifetime.
    co_await call(std::move(command));
    if (commands_) commands_->close();
    if (subscriber_) subscriber_->close();
    wake_.cancel();
}

asio::awaitable<cluster_node::claim_result> cluster_node::claim(std::string name,
                                                                std::string token) {
    return run_on(home_, claim_here(shared_from_this(), std::move(name), std::move(token)));
}

asio::awaitable<cluster_node::claim_result> cluster_node::claim_here(
    [[maybe_unused]] std::shared_ptr<cluster_node> self, std::string name, std::string token) {
    // `name` and `token` are copied here because both are needed again for `held_` once the claim
    // succeeds.
    std::vector<std::string> args{settings_.node_id, milliseconds(settings_.entry_lifetime),
                                  std::string(registry::node_prefix),
                                  std::string(registry::moves_channel), name, token};
    auto reply = co_await call(eval(registry::claim_script, keys_of(name), std::move(args)));
    // An error reply is not an array, so it ends as `unavailable`, the default outcome, just as a
    // lost connection does.
    if (!reply || reply->what != redis_reply::kind::array || reply->elements.empty()) {
        co_return claim_result{};
    }
    // Any number but 1 and 2 means held, with the holder's id and address after it. A holder "n2"
    // followed by nil gives an owner with an empty address, a node whose heartbeat is gone.
    switch (reply->elements[0].integer) {
        case 1: held_[name] = std::move(token); co_return claim_result{claim_outcome::claimed, {}};
        case 2: co_return claim_result{claim_outcome::taken, {}};
        default:
            co_return claim_result{claim_outcome::held,
                                   {element_text(*reply, 1), element_text(*reply, 2)}};
    }
}

asio::awaitable<std::optional<bool>> cluster_node::take_over(std::string name, std::string from,
                                                             std::string token) {
    return run_on(home_, take_over_here(shared_from_this(), std::move(name), std::move(from),
                                        std::move(token)));
}

asio::awaitable<std::optional<bool>> cluster_node::take_over_here(
    [[maybe_unused]] std::shared_ptr<cluster_node> self, std::string name, std::string from,
    std::string token) {
    std::vector<std::string> args{from, settings_.node_id, milliseconds(settings_.entry_lifetime),
                                  std::string(registry::moves_channel), name, token};
    auto reply = co_await call(eval(registry::take_over_script, keys_of(name), std::move(args)));
    // An error reply counts as no answer, not as a refusal: only an integer other than 1 yields
    // false.
    if (!reply || reply->what != redis_reply::kind::integer) co_return std::nullopt;
    if (reply->integer != 1) co_return false;
    // From here on refresh() renews the name with this token.
    held_[name] = std::move(token);
    co_return true;
}

asio::awaitable<void> cluster_node::release(std::string name) {
    return run_on(home_, release_here(shared_from_this(), std::move(name)));
}

asio::awaitable<void> cluster_node::release_here(
    [[maybe_unused]] std::shared_ptr<cluster_node> self, std::string name) {
    // Erased before the command is sent, so that a refresh starting during the wait does not renew
    // a name being given up.
    held_.erase(name);
    // Unreachable Redis: the key expires by itself.
    std::vector<std::string> args{settings_.node_id, std::string(registry::moves_channel), name};
    co_await call(eval(registry::release_script, keys_of(name), std::move(args)));
}

// Starts on the caller's thread and goes to the home executor only when that thread's cache has no
// usable entry. An owner marked unreachable is looked up anew on each call, until it is found
// alive or its grace period ends.
asio::awaitable<std::optional<node_ref>> cluster_node::owner_of(std::string name) {
    owner_cache* cache = cache_here();
    std::optional<cached_owner> cached;
    if (cache) {
        // Copied, since the entry may be changed or erased while the lookup below is awaited.
        if (auto found = cache->find(name); found != cache->end()) cached = found->second;
    }
    if (cached && !cached->unreachable_since) co_return cached->owner;

    auto found = co_await run_on(home_, look_up_here(shared_from_this(), name));
    // Only live owners are kept: a dead one's names are about to move.
    if (found && !found->address.empty() && reachable_.load() && cache) {
        (*cache)[name] = cached_owner{*found, std::nullopt};
    }
    if (found || !cached) co_return found;

    // The registry has forgotten an owner that stopped answering here: its entry expired before
    // the tunnel's client came back.
    if (clock_type::now() - *cached->unreachable_since < 2 * settings_.entry_lifetime) {
        co_return node_ref{cached->owner.id, {}};
    }
    forget(name);
    co_return std::nullopt;
}

asio::awaitable<std::vector<node_ref>> cluster_node::other_nodes() {
    co_return co_await run_on(home_, other_nodes_here(shared_from_this()));
}

asio::awaitable<std::vector<node_ref>> cluster_node::other_nodes_here(
    [[maybe_unused]] std::shared_ptr<cluster_node> self) {
    std::vector<node_ref> nodes;
    std::string cursor = "0";
    // SCAN starts at cursor "0" and is finished when it returns "0", hence the test at the end. A
    // failure midway gives an empty list, not a partial one.
    do {
        std::vector<std::string> scan{"SCAN", cursor, "MATCH",
                                      std::string(registry::node_prefix) + "*", "COUNT", "1000"};
        auto reply = co_await call(std::move(scan));
        if (!reply || reply->what != redis_reply::kind::array || reply->elements.size() != 2) {
            co_return std::vector<node_ref>();
        }
        cursor = element_text(*reply, 0);
        for (const redis_reply& key : reply->elements[1].elements) {
            std::string id = key.text.substr(registry::node_prefix.size());
            if (id != settings_.node_id) nodes.push_back(node_ref{std::move(id), {}});
        }
    } while (cursor != "0" && !cursor.empty());
    for (node_ref& node : nodes) {
        std::vector<std::string> get{"GET", registry::node_key(node.id)};
        // A key can expire between the scan and this GET; such a node stays in the list with an
        // empty address.
        auto address = co_await call(std::move(get));
        if (address && address->what == redis_reply::kind::string) node.address = address->text;
    }
    co_return nodes;
}

asio::awaitable<std::optional<node_ref>> cluster_node::look_up_here(
    [[maybe_unused]] std::shared_ptr<cluster_node> self, std::string name) {
    std::vector<std::string> args{std::string(registry::node_prefix)};
    auto reply = co_await call(eval(registry::owner_script, keys_of(name), std::move(args)));
    if (!reply || reply->what != redis_reply::kind::array) co_return std::nullopt;
    node_ref owner{element_text(*reply, 0), element_text(*reply, 1)};
    // A name held by this very node counts as no owner, since callers ask where else to send a
    // request.
    if (owner.id.empty() || owner.id == settings_.node_id) co_return std::nullopt;
    co_return owner;
}

void cluster_node::forget(std::string_view name) {
    // The view is copied into a string because the change may run on other threads after the
    // caller's text is gone.
    change_every_cache([name = std::string(name)](owner_cache& owners) { owners.erase(name); });
}

void cluster_node::owner_unreachable(std::string_view name) {
    // The time is taken once, so all caches measure the grace period from the same moment.
    change_every_cache([name = std::string(name), since = clock_type::now()](owner_cache& owners) {
        auto found = owners.find(name);
        // Only the first failure sets the mark. A second one 60 s later does not move it, or
        // steady visitors would prolong the period without end.
        if (found != owners.end() && !found->second.unreachable_since) {
            found->second.unreachable_since = since;
        }
    });
}

}  // namespace vexor::server

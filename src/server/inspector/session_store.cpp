// Sessions: a map from random ids to principals, under a lock held for one lookup.
#include "server/inspector/session_store.hpp"

#include "protocol/hex.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace vexor::server::inspector {
namespace {

// Each login becomes a random id mapped to its principal and the time it was last used. find
// refreshes that time, on which both the idle limit and the choice of a session to drop rest. No
// timer runs: an expired session stays in the map until find meets it, make_room sweeps it out or
// it is closed. Access to the map needs mutex_, which make_room expects its caller to hold
// already.
std::optional<std::string> random_id() {
    std::array<unsigned char, 16> bytes;
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    return protocol::hex_of_bytes(bytes);
}

}  // namespace

// At least one session is allowed even when 0 is asked for, so make_room never looks for the
// oldest entry of an empty map.
session_store::session_store(clock_function clock, std::size_t max_sessions)
    : clock_(std::move(clock)), max_sessions_(std::max<std::size_t>(1, max_sessions)) {}

std::optional<std::string> session_store::open(principal who) {
    auto id = random_id();
    if (!id) return std::nullopt;
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    // With a limit of 3 and 3 held, make_room leaves at most 2, so the new session brings the
    // count to 3 at most.
    if (sessions_.size() >= max_sessions_) make_room(now);
    sessions_.insert_or_assign(*id, entry{std::move(who), now});
    return id;
}

std::optional<principal> session_store::find(std::string_view id) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    const auto at = sessions_.find(std::string(id));
    if (at == sessions_.end()) return std::nullopt;
    // The limit itself counts as expired: a session last used exactly 12 hours ago is dropped, not
    // renewed.
    if (expired(at->second, now)) {
        sessions_.erase(at);
        return std::nullopt;
    }
    at->second.used = now;
    return at->second.who;
}

void session_store::close(std::string_view id) {
    std::lock_guard lock(mutex_);
    sessions_.erase(std::string(id));
}

void session_store::close_tunnel(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [name](const auto& session) {
        // The role is tested as well as the name, so an operator's session stays whatever its
        // tunnel field holds.
        return session.second.who.role == access::tunnel_owner && session.second.who.tunnel == name;
    });
}

std::size_t session_store::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

// A full store is rare (a login per session, logins limited per address): a scan will do.
void session_store::make_room(std::chrono::steady_clock::time_point now) {
    std::erase_if(sessions_, [&](const auto& session) { return expired(session.second, now); });
    if (sessions_.size() < max_sessions_) return;
    const auto oldest = std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    sessions_.erase(oldest);
}

}  // namespace vexor::server::inspector

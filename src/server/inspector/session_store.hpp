// The inspector's login sessions: random ids that stand for a principal, ended by logging out
// or after 12 hours unused, never holding a token.
#pragma once

#include "server/inspector/principal.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vexor::server::inspector {

/// The clock that sessions and login limits read: steady_clock::now, or a test's.
using clock_function = std::function<std::chrono::steady_clock::time_point()>;

/// A session unused this long has ended.
inline constexpr std::chrono::hours session_idle_limit{12};

/// Default number of sessions held at once.
inline constexpr std::size_t default_max_sessions = 10000;

/// The sessions of a server; safe to use from any thread (each call holds a short lock).
class session_store {
public:
    /// A store of at most `max_sessions`, reading `clock`.
    explicit session_store(clock_function clock = std::chrono::steady_clock::now,
                           std::size_t max_sessions = default_max_sessions);

    /// A new session for `who`: its id, 32 lower-case hex digits of 128 bits from OpenSSL's
    /// CSPRNG; nothing when the generator fails. A full store first forgets ended sessions,
    /// then the one unused the longest.
    std::optional<std::string> open(principal who);

    /// The principal of session `id`, which counts as used now; nothing for an id that is
    /// unknown, logged out or unused for session_idle_limit.
    std::optional<principal> find(std::string_view id);

    /// Ends session `id` (logging out); an unknown id is no error.
    void close(std::string_view id);

    /// Ends every session of tunnel `name`'s owner (its tunnel was closed or revoked).
    void close_tunnel(std::string_view name);

    /// Sessions held, ended ones not yet forgotten included.
    std::size_t size() const;

private:
    struct entry {
        principal who;
        std::chrono::steady_clock::time_point used;
    };
    bool expired(const entry& session, std::chrono::steady_clock::time_point now) const {
        return now - session.used >= session_idle_limit;
    }
    void make_room(std::chrono::steady_clock::time_point now);

    const clock_function clock_;
    const std::size_t max_sessions_;
    mutable std::mutex mutex_;  // guards sessions_
    std::unordered_map<std::string, entry> sessions_;
};

}  // namespace vexor::server::inspector

// The basic-auth step for one tunnel's visitors: cached credentials pass at once, others are
// verified off the worker thread, and an address that keeps failing is told to slow down.
#pragma once

#include "server/tenants/address_buckets.hpp"
#include "server/tenants/credential_cache.hpp"
#include "server/tenants/password_checker.hpp"
#include "server/tenants/policy.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace vexor::server::tenants {

/// The answer of the basic-auth step.
struct auth_answer {
    enum class verdict { allowed, unauthorized, slow_down };
    verdict outcome = verdict::unauthorized;
    std::chrono::seconds retry_after{0};  // for slow_down

    bool operator==(const auth_answer&) const = default;
};

/// Failed checks an address may make at once, then one more per 10 seconds.
inline constexpr rate_limit auth_failure_limit{0.1, 5};

/// A key of the users and hashes in `users`: lists alike in every entry have equal keys, and
/// a changed password (a new hash, with its own salt) another key.
std::uint64_t users_key_of(const std::vector<credential>& users);

/// One tunnel's basic-auth step; on that tunnel's thread only, and it must outlive the checks it
/// runs. A credential once verified is remembered (credential_cache) until the tenant's users
/// change (a reload that leaves them as they were keeps it), so a visitor pays for Argon2id
/// once; the same value arriving again while its first
/// verification runs waits for that one. An unknown user is verified against a hash of the
/// tunnel's all the same and refused whatever the outcome, so that the time does not tell names
/// apart. A failed check, a malformed value included, counts against the visitor's address
/// (auth_failure_limit); past it, and while the checker is busy, the answer is slow_down.
class basic_auth_step {
public:
    explicit basic_auth_step(password_checker& checker,
                             std::size_t cache_capacity = credential_cache::default_capacity,
                             std::size_t address_capacity = address_buckets::default_capacity);

    /// True when `authorization` was verified for tenant `tenant` against the users whose
    /// users_key_of is `users_key` (other users than those remembered for forget all): the
    /// request needs no check. A keyed hash and a lookup, tens of nanoseconds.
    bool remembered(std::uint64_t users_key, const token_digest& tenant,
                    std::string_view authorization);

    /// The answer for a request with the Authorization value `authorization` (nothing when it
    /// has none; the text outlives the check) from `visitor` to tenant `tenant`, whose users
    /// are `users` (not empty) in `set`, which the step keeps alive while it verifies. Completes
    /// at once for a value remembered or a request without credentials; otherwise after a
    /// verification on the checker, on the calling coroutine's thread.
    boost::asio::awaitable<auth_answer> check(std::shared_ptr<const policy_set> set,
                                              const std::vector<credential>& users,
                                              token_digest tenant,
                                              std::optional<std::string_view> authorization,
                                              peer_address visitor, clock_time now);

private:
    // A verification under way, which later requests with the same value wait for.
    struct pending {
        explicit pending(const boost::asio::any_io_executor& executor)
            : done(executor, clock_time::max()) {}
        boost::asio::steady_timer done;  // cancelled when `answer` is set
        auth_answer answer;
    };

    // Verifies the credentials of `authorization` on the checker.
    boost::asio::awaitable<auth_answer> verify(const std::vector<credential>& users,
                                               std::string_view authorization,
                                               const peer_address& visitor, clock_time now);

    password_checker& checker_;
    credential_cache verified_;
    std::uint64_t users_key_ = 0;  // of the users the cache was filled for
    address_buckets failures_;
    std::unordered_map<credential_key, std::shared_ptr<pending>, credential_key_hash,
                       credential_key_equal>
        running_;
};

}  // namespace vexor::server::tenants

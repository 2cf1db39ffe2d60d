// The basic-auth step: the credential cache, verifications shared by equal values, and the
// failure count per address.
#include "server/tenants/basic_auth.hpp"

#include "server/tenants/basic_credentials.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>

#include <cassert>

namespace vexor::server::tenants {
namespace {

namespace asio = boost::asio;
using verdict = auth_answer::verdict;

constexpr auth_answer unauthorized{verdict::unauthorized, {}};

}  // namespace

basic_auth_step::basic_auth_step(password_checker& checker, std::size_t cache_capacity,
                                 std::size_t address_capacity)
    : checker_(checker), verified_(cache_capacity), failures_(address_capacity) {}

std::uint64_t users_key_of(const std::vector<credential>& users) {
    // FNV-1a over each user and hash, each ended by a zero byte neither can hold.
    std::uint64_t key = 14695981039346656037u;
    const auto add = [&key](std::string_view text) {
        for (const char c : text) key = (key ^ static_cast<unsigned char>(c)) * 1099511628211u;
        key *= 1099511628211u;
    };
    for (const credential& user : users) {
        add(user.user);
        add(user.hash);
    }
    return key;
}

bool basic_auth_step::remembered(std::uint64_t users_key, const token_digest& tenant,
                                 std::string_view authorization) {
    if (users_key != users_key_) {
        verified_.clear();
        users_key_ = users_key;
    }
    return verified_.contains(key_of(tenant, authorization));
}

// `set` is only held: the coroutine's copy keeps `users` alive across the verification.
asio::awaitable<auth_answer> basic_auth_step::check(
    [[maybe_unused]] std::shared_ptr<const policy_set> set, const std::vector<credential>& users,
    token_digest tenant, std::optional<std::string_view> authorization, peer_address visitor,
    clock_time now) {
    assert(!users.empty());
    if (!authorization) co_return unauthorized;  // a browser's first try: no failure yet
    const std::uint64_t users_now = users_key_of(users);
    if (remembered(users_now, tenant, *authorization)) {
        co_return auth_answer{verdict::allowed, {}};
    }
    const credential_key key = key_of(tenant, *authorization);

    if (const auto found = running_.find(key); found != running_.end()) {
        const std::shared_ptr<pending> shared = found->second;
        co_await shared->done.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return shared->answer;
    }
    if (const auto later = failures_.wait(visitor, auth_failure_limit, now)) {
        co_return auth_answer{verdict::slow_down, *later};
    }
    const auto shared = std::make_shared<pending>(co_await asio::this_coro::executor);
    running_.emplace(key, shared);
    const auth_answer answer = co_await verify(users, *authorization, visitor, now);
    // A reload while the check ran may have changed the users: the answer stands for this
    // request, which came under the old ones, but is not remembered for the new ones.
    if (answer.outcome == verdict::allowed && users_key_ == users_now) verified_.add(key);
    running_.erase(key);
    shared->answer = answer;
    shared->done.cancel();
    co_return answer;
}

asio::awaitable<auth_answer> basic_auth_step::verify(const std::vector<credential>& users,
                                                     std::string_view authorization,
                                                     const peer_address& visitor,
                                                     clock_time now) {
    auto credentials = parse_basic_authorization(authorization);
    if (!credentials) {
        failures_.take(visitor, auth_failure_limit, now);
        co_return unauthorized;
    }
    const credential* user = find_user(users, credentials->user);
    // An unknown user costs what a known one costs: the same kind of hash, verified in vain.
    const std::string& hash = user ? user->hash : users.front().hash;
    std::string password = credentials->password;
    sodium_memzero(credentials->password.data(), credentials->password.size());
    const password_check result =
        co_await checker_.async_verify(hash, std::move(password), asio::use_awaitable);
    if (result == password_check::busy) {
        co_return auth_answer{verdict::slow_down, std::chrono::seconds(1)};
    }
    if (result == password_check::match && user) co_return auth_answer{verdict::allowed, {}};
    failures_.take(visitor, auth_failure_limit, now);
    co_return unauthorized;
}

}  // namespace vexor::server::tenants

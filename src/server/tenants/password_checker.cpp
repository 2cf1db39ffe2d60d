// The password checker's queue bound and its verification step.
#include "server/tenants/password_checker.hpp"

#include "server/tenants/password_hash.hpp"

#include <sodium.h>

#include <cassert>

namespace vexor::server::tenants {

password_checker::password_checker(unsigned threads, std::size_t max_pending)
    : max_pending_(max_pending), pool_(threads) {
    assert(threads > 0 && max_pending > 0);
}

// join() lets queued verifications finish, while the pool's own destructor would stop it first and
// drop them with their handlers uncalled.
password_checker::~password_checker() { pool_.join(); }

bool password_checker::reserve() {
    std::size_t now = pending_.load(std::memory_order_relaxed);
    // A failed exchange reloads `now`, so the bound is tested again before each retry. Relaxed
    // order is enough because the count guards no other data.
    do {
        if (now >= max_pending_) return false;
    } while (!pending_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return true;
}

password_check password_checker::run(const std::string& hash, std::string& password) {
    const bool match = verify_password(hash, password);
    // Unlike a plain memset, this is not optimised away.
    sodium_memzero(password.data(), password.size());
    pending_.fetch_sub(1, std::memory_order_relaxed);
    return match ? password_check::match : password_check::mismatch;
}

}  // namespace vexor::server::tenants

// Argon2id verifications on threads of their own: each takes tens of milliseconds and its
// memory cost, which no worker thread may spend while its other visitors wait.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <string>

namespace vexor::server::tenants {

/// The answer of a verification.
enum class password_check { match, mismatch, busy };

/// A few threads that verify passwords. At most max_pending() verifications are queued or running
/// at once, so memory stays at threads times a hash's memory cost and a flood of guesses waits
/// no longer than that queue takes; past it a verification is answered `busy` at once.
/// Destroying the checker waits for the verifications under way, whose callers' executors must
/// still exist then.
class password_checker {
public:
    /// `threads` threads (at least 1) and room for `max_pending` verifications.
    explicit password_checker(unsigned threads = 2, std::size_t max_pending = 16);
    password_checker(const password_checker&) = delete;
    password_checker& operator=(const password_checker&) = delete;
    ~password_checker();

    std::size_t max_pending() const { return max_pending_; }

    /// Verifies `password` against the Argon2id `hash` on the checker's threads and completes on
    /// the caller's executor (for a coroutine, its own thread) with the answer. The password is
    /// wiped from memory once verified.
    template <class CompletionToken>
    auto async_verify(std::string hash, std::string password, CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(password_check)>(
            [this](auto handler, std::string hash, std::string password) {
                auto work = boost::asio::make_work_guard(
                    boost::asio::get_associated_executor(handler));
                if (!reserve()) {
                    boost::asio::post(work.get_executor(),
                                      [handler = std::move(handler)]() mutable {
                                          std::move(handler)(password_check::busy);
                                      });
                    return;
                }
                boost::asio::post(pool_, [this, handler = std::move(handler),
                                          work = std::move(work), hash = std::move(hash),
                                          password = std::move(password)]() mutable {
                    const password_check answer = run(hash, password);
                    boost::asio::post(work.get_executor(),
                                      [handler = std::move(handler), answer]() mutable {
                                          std::move(handler)(answer);
                                      });
                });
            },
            token, std::move(hash), std::move(password));
    }

private:
    // Takes a place in the queue if one is free.
    bool reserve();
    // Verifies on a checker thread, wipes the password and gives the place back.
    password_check run(const std::string& hash, std::string& password);

    const std::size_t max_pending_;
    std::atomic<std::size_t> pending_{0};
    boost::asio::thread_pool pool_;
};

}  // namespace vexor::server::tenants

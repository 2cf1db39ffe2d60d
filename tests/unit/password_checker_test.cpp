// The password checker: answers on the caller's thread, many at once, and `busy` past its queue.
#include "server/tenants/password_checker.hpp"

#include "coroutine_runner.hpp"
#include "server/tenants/password_hash.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace vexor::server::tenants {
namespace {

namespace asio = boost::asio;

const std::string cheap_hash = hash_password("open sesame", {1, 8192});

// Verifies and says whether the answer came back on the thread that asked.
asio::awaitable<std::pair<password_check, bool>> verify_here(password_checker& checker,
                                                             std::string hash,
                                                             std::string password) {
    const auto asking = std::this_thread::get_id();
    const password_check answer =
        co_await checker.async_verify(std::move(hash), std::move(password), asio::use_awaitable);
    co_return std::pair{answer, std::this_thread::get_id() == asking};
}

TEST(PasswordChecker, AnswersEachCheckOnTheThreadThatAsked) {
    password_checker checker(2, 64);
    coroutine_batch<std::pair<password_check, bool>> batch;
    for (int i = 0; i < 8; ++i) {
        batch.start(verify_here(checker, cheap_hash, i % 2 ? "open sesame" : "open simsim"));
    }
    batch.start(verify_here(checker, "not a hash", "open sesame"));
    const auto answers = batch.finish();
    ASSERT_EQ(answers.size(), 9u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(answers[i].first, i % 2 ? password_check::match : password_check::mismatch);
        EXPECT_TRUE(answers[i].second) << i;
    }
    EXPECT_EQ(answers[8].first, password_check::mismatch);
}

TEST(PasswordChecker, PastItsQueueAnswersBusyAtOnce) {
    // Costly enough (8 MiB) that the first check is still running when the second one asks.
    const std::string slow_hash = hash_password("pw", {1, std::size_t{8} << 20});
    password_checker checker(1, 1);
    coroutine_batch<std::pair<password_check, bool>> batch;
    batch.start(verify_here(checker, slow_hash, "pw"));
    batch.start(verify_here(checker, slow_hash, "pw"));
    const auto answers = batch.finish();
    EXPECT_EQ(answers.at(0).first, password_check::match);
    EXPECT_EQ(answers.at(1).first, password_check::busy);
    EXPECT_TRUE(answers.at(1).second);
    // The place is free again once the first check has answered.
    EXPECT_EQ(run_to_end(verify_here(checker, cheap_hash, "open sesame")).first,
              password_check::match);
}

}  // namespace
}  // namespace vexor::server::tenants

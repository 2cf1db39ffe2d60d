// The basic-auth step: verified credentials remembered until the set changes, failures slowed
// down per address, and checks of the same value shared.
#include "server/tenants/basic_auth.hpp"

#include "coroutine_runner.hpp"
#include "protocol/base64.hpp"
#include "server/tenants/basic_credentials.hpp"
#include "server/tenants/password_hash.hpp"
#include "server/tenants/policy_file.hpp"

#include <gtest/gtest.h>

namespace vexor::server::tenants {
namespace {

using verdict = auth_answer::verdict;
using std::chrono::seconds;

const clock_time start = clock_time{} + std::chrono::hours(1);
const auth_answer allowed{verdict::allowed, {}};
const auth_answer unauthorized{verdict::unauthorized, {}};

std::string basic(std::string_view user_pass) {
    return "Basic " + protocol::base64_encode(user_pass);
}

peer_address peer(const char* text) { return to_peer_address(boost::asio::ip::make_address(text)); }

// A set whose defaults let alice and bob in, alice with the hash `alice` (by default one made
// once for the whole test).
std::shared_ptr<const policy_set> users_set(std::string alice = {}) {
    static const std::string first_alice = hash_password("wonderland", {1, 8192});
    static const std::string bob = hash_password("builder", {1, 8192});
    if (alice.empty()) alice = first_alice;
    auto result = read_policy("[defaults]\nopen = true\nbasic_auth = [\"alice:" + alice +
                                  "\", \"bob:" + bob + "\"]\n",
                              {std::uint64_t{1} << 20, 20});
    return std::get<std::shared_ptr<const policy_set>>(result);
}

class BasicAuth : public testing::Test {
protected:
    auth_answer check(std::optional<std::string_view> authorization,
                      const char* visitor = "192.0.2.1", clock_time now = start) {
        return run_to_end(step_.check(set_, set_->defaults.basic_auth, tenant_, authorization,
                                      peer(visitor), now));
    }

    // Fails from `visitor` until it is told to slow down.
    void use_up_failures(const char* visitor) {
        for (int i = 0; i < auth_failure_limit.burst; ++i) {
            ASSERT_EQ(check(basic("alice:guess" + std::to_string(i)), visitor), unauthorized);
        }
    }

    password_checker checker_{2, 64};
    basic_auth_step step_{checker_};
    std::shared_ptr<const policy_set> set_ = users_set();
    const token_digest tenant_ = digest_of("11111111-2222-3333-4444-555555555555");
};

TEST_F(BasicAuth, RightCredentialsOnlyAndNoneIsNoFailure) {
    EXPECT_EQ(check(basic("alice:wonderland")), allowed);
    EXPECT_EQ(check(basic("bob:builder")), allowed);
    for (const std::string& wrong :
         {basic("alice:builder"), basic("bob:wonderland"), basic("alice:wonderland "),
          basic("carol:wonderland"), basic("Alice:wonderland")}) {
        EXPECT_EQ(check(wrong, "198.51.100.1"), unauthorized) << wrong;
    }
    for (int i = 0; i < 20; ++i) ASSERT_EQ(check(std::nullopt, "203.0.113.1"), unauthorized);
    EXPECT_EQ(check(basic("alice:wonderland"), "203.0.113.1"), allowed);
}

TEST_F(BasicAuth, RepeatedFailuresFromAnAddressAreSlowedDown) {
    use_up_failures("192.0.2.1");
    // Even the right password waits: checking it would cost what a guess costs.
    EXPECT_EQ(check(basic("alice:wonderland")), (auth_answer{verdict::slow_down, seconds(10)}));
    EXPECT_EQ(check("Bearer x"), (auth_answer{verdict::slow_down, seconds(10)}));
    EXPECT_EQ(check(basic("bob:builder"), "192.0.2.2"), allowed);  // another address
    // One more try per 10 seconds.
    EXPECT_EQ(check(basic("alice:wonderland"), "192.0.2.1", start + seconds(4)),
              (auth_answer{verdict::slow_down, seconds(6)}));
    EXPECT_EQ(check(basic("alice:wonderland"), "192.0.2.1", start + seconds(10)), allowed);
    // A malformed value counts as a failure too.
    for (int i = 0; i < auth_failure_limit.burst; ++i) {
        ASSERT_EQ(check("Basic !", "192.0.2.3"), unauthorized);
    }
    EXPECT_EQ(check(basic("carol:wonderland"), "192.0.2.3").outcome, verdict::slow_down);
}

TEST_F(BasicAuth, AVerifiedValueIsRememberedUntilTheUsersChange) {
    EXPECT_EQ(check(basic("alice:wonderland")), allowed);
    use_up_failures("192.0.2.1");
    // Remembered: let in without a verification, which the slowed-down address could not get.
    EXPECT_EQ(check(basic("alice:wonderland")), allowed);
    // The same credentials in another value are not the value remembered.
    EXPECT_EQ(check("basic " + protocol::base64_encode("alice:wonderland")).outcome,
              verdict::slow_down);
    // Another tenant does not share what this one remembered.
    const token_digest other = digest_of("99999999-2222-3333-4444-555555555555");
    EXPECT_EQ(run_to_end(step_.check(set_, set_->defaults.basic_auth, other,
                                     basic("alice:wonderland"), peer("192.0.2.1"), start))
                  .outcome,
              verdict::slow_down);
    // The file read again with the same users: still remembered, no verification.
    set_ = users_set();
    EXPECT_EQ(check(basic("alice:wonderland")), allowed);
    // Other users (alice's password hashed anew): what was verified is verified again.
    set_ = users_set(hash_password("wonderland", {1, 8192}));
    EXPECT_EQ(check(basic("alice:wonderland")).outcome, verdict::slow_down);
    EXPECT_EQ(check(basic("alice:wonderland"), "192.0.2.9"), allowed);
}

TEST_F(BasicAuth, ChecksOfTheSameValueAtOnceShareOneVerification) {
    password_checker one_place(1, 1);
    basic_auth_step step(one_place);
    coroutine_batch<auth_answer> batch;
    const std::string right = basic("alice:wonderland");
    const std::string wrong = basic("alice:guess");
    // With room for one verification only, the others would be told to slow down.
    for (int i = 0; i < 4; ++i) {
        batch.start(step.check(set_, set_->defaults.basic_auth, tenant_, right,
                               peer("192.0.2.1"), start));
    }
    for (const auto& answer : batch.finish()) EXPECT_EQ(answer, allowed);
    // Sharing a failed verification counts it once.
    for (int i = 0; i < auth_failure_limit.burst; ++i) {
        batch.start(step.check(set_, set_->defaults.basic_auth, tenant_, wrong,
                               peer("192.0.2.2"), start));
    }
    for (const auto& answer : batch.finish()) EXPECT_EQ(answer, unauthorized);
    EXPECT_EQ(run_to_end(step.check(set_, set_->defaults.basic_auth, tenant_,
                                    basic("alice:guess2"), peer("192.0.2.2"), start)),
              unauthorized);
}

TEST_F(BasicAuth, ABusyCheckerSaysSlowDown) {
    const std::string slow_hash = hash_password("pw", {1, std::size_t{8} << 20});
    const std::vector<credential> users{{"carol", slow_hash, user_hash("carol")}};
    password_checker one_place(1, 1);
    basic_auth_step step(one_place);
    coroutine_batch<auth_answer> batch;
    const std::string right = basic("carol:pw"), wrong = basic("carol:px");
    batch.start(step.check(set_, users, tenant_, right, peer("192.0.2.1"), start));
    batch.start(step.check(set_, users, tenant_, wrong, peer("192.0.2.2"), start));
    const auto answers = batch.finish();
    EXPECT_EQ(answers.at(0), allowed);
    EXPECT_EQ(answers.at(1), (auth_answer{verdict::slow_down, seconds(1)}));
}

}  // namespace
}  // namespace vexor::server::tenants

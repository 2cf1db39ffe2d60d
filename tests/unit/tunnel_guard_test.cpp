// The policy step for one tunnel: each check's refusal, their order, and changes on reload.
#include "server/tenants/tunnel_guard.hpp"

#include "coroutine_runner.hpp"
#include "protocol/base64.hpp"
#include "server/tenants/password_hash.hpp"
#include "server/tenants/policy_file.hpp"

#include <gtest/gtest.h>

namespace vexor::server::tenants {
namespace {

using std::chrono::seconds;

// Feeds policies and request facts to one tunnel_guard and compares the whole admission that comes
// back: admitted, refused or tunnel_revoked. A test publishes policy text through source_, the
// guard goes by it from the next admit() on, and run_to_end() turns that coroutine into a plain
// result. Time stands still unless a test adds to now_, so the Retry-After values are exact.
// Alice's stored hash and her header value are built from the same password and must change
// together.
const std::string token_hex = hex_of(digest_of("11111111-2222-3333-4444-555555555555"));
const std::string alice = hash_password("wonderland", {1, 8192});
const std::string alice_value = "Basic " + protocol::base64_encode("alice:wonderland");

// The std::get throws if read_policy() returned its other alternative, so a mistake in a test's
// policy text fails that test instead of leaving it with no policy.
std::shared_ptr<const policy_set> read_file(const std::string& text) {
    return std::get<std::shared_ptr<const policy_set>>(read_policy(text, {1u << 20, 20}));
}

// A file that lists the tunnel's token with `tenant_keys`.
std::shared_ptr<const policy_set> read(const std::string& tenant_keys) {
    // The keys land inside the [[tenant]] table because they come last. With empty keys the token
    // is still listed but has no rules, unlike read_file(""), where it is not listed at all.
    return read_file("[[tenant]]\ntoken_sha256 = \"" + token_hex + "\"\n" + tenant_keys);
}

request_facts from(const char* address) {
    request_facts facts;
    facts.visitor = to_peer_address(boost::asio::ip::make_address(address));
    return facts;
}

refused refusal(unsigned status, refusal_reason reason, std::vector<reply_field> fields = {}) {
    return refused{status, std::move(fields), reason};
}

class TunnelGuard : public testing::Test {
protected:
    // Each call is one request, and what it takes from the rate and failure allowances stays taken
    // for later calls in the same test.
    admission admit(const request_facts& facts) { return run_to_end(guard_.admit(facts)); }

    void publish(const std::string& tenant_keys) { source_.publish(read(tenant_keys)); }

    clock_time now_ = clock_time{} + std::chrono::hours(1);
    // source_ and checker_ are handed to guard_, so they stay declared before it: members are
    // built in this order and destroyed in reverse.
    policy_source source_{read("")};
    password_checker checker_{1, 8};
    tunnel_guard guard_{source_, *parse_token_digest(token_hex), "myapp", checker_,
                        [this] { return now_; }};
};

TEST_F(TunnelGuard, WithoutRulesEveryRequestPassesAsItIs) {
    request_facts facts = from("192.0.2.1");
    facts.authorization = alice_value;  // the application's own credentials: passed on
    facts.body_length = 1u << 20;
    facts.other_connections = 1000;
    // The clock does not move during the loop, so a rate limit applied by default would show up as
    // a refusal here.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(admit(facts), admission{admitted{false}});
}

TEST_F(TunnelGuard, AddressRulesComeFirst) {
    publish("allow = [\"192.0.2.0/24\", \"2001:db8::/32\"]\ndeny = [\"192.0.2.66\"]\n"
            "basic_auth = [\"alice:" + alice + "\"]\n");
    request_facts denied = from("192.0.2.66");
    denied.authorization = alice_value;
    EXPECT_EQ(admit(denied), admission{refusal(403, refusal_reason::ip)});
    EXPECT_EQ(admit(from("198.51.100.1")), admission{refusal(403, refusal_reason::ip)});
    EXPECT_EQ(admit(from("::ffff:198.51.100.1")), admission{refusal(403, refusal_reason::ip)});
    // Inside the rules, basic auth is next.
    const admission challenge = refusal(401, refusal_reason::auth,
                                        {{"WWW-Authenticate", "Basic realm=\"myapp\""}});
    EXPECT_EQ(admit(from("2001:db8::1")), challenge);
    EXPECT_EQ(admit(from("::ffff:192.0.2.1")), challenge);
}

TEST_F(TunnelGuard, BasicAuthLetsInWithTheFieldToStripOrChallengesOrSlowsDown) {
    publish("basic_auth = [\"alice:" + alice + "\"]\n");
    request_facts facts = from("192.0.2.1");
    EXPECT_EQ(admit(facts), admission{refusal(401, refusal_reason::auth,
                                              {{"WWW-Authenticate", "Basic realm=\"myapp\""}})});
    facts.authorization = alice_value;
    // The true in admitted tells the caller to strip the Authorization field, since the
    // credentials were meant for the tunnel and not for the application.
    EXPECT_EQ(admit(facts), admission{admitted{true}});
    EXPECT_EQ(admit(facts), admission{admitted{true}});

    const std::string wrong = "Basic " + protocol::base64_encode("alice:guess");
    facts.authorization = wrong;
    // The challenge and the two successes above leave the failure allowance whole: a full burst of
    // wrong guesses still gets 401, and only the next one gets 429.
    for (int i = 0; i < auth_failure_limit.burst; ++i) {
        ASSERT_EQ(std::get<refused>(admit(facts)).status, 401u);
    }
    EXPECT_EQ(admit(facts),
              admission{refusal(429, refusal_reason::auth, {{"Retry-After", "10"}})});
}

TEST_F(TunnelGuard, BodyAndConnectionLimits) {
    publish("max_body = \"1KiB\"\nmax_connections = 2\n");
    request_facts facts = from("192.0.2.1");
    facts.body_length = 1024;
    EXPECT_EQ(admit(facts), admission{admitted{false}});
    // The limit is inclusive: 1KiB is 1024 bytes, so 1024 passes and 1025 is the first length
    // refused.
    facts.body_length = 1025;
    EXPECT_EQ(admit(facts), admission{refusal(413, refusal_reason::body)});
    // A request that states no body length passes the body check.
    facts.body_length.reset();
    facts.other_connections = 1;
    EXPECT_EQ(admit(facts), admission{admitted{false}});
    // The count leaves out the request's own connection: with 1 other this is the second of 2 and
    // fits, with 2 others it would be the third.
    facts.other_connections = 2;
    EXPECT_EQ(admit(facts),
              admission{refusal(503, refusal_reason::connections, {{"Retry-After", "1"}})});
    EXPECT_EQ(guard_.policy()->max_body, 1024u);
}

TEST_F(TunnelGuard, RatesOfTheTunnelAndOfEachVisitor) {
    publish("requests_per_second = 2\nburst = 3\nvisitor_requests_per_second = 0.5\n");
    // A visitor's burst is two seconds of its rate: one request at 0.5 a second.
    EXPECT_EQ(admit(from("192.0.2.1")), admission{admitted{false}});
    EXPECT_EQ(admit(from("192.0.2.1")),
              admission{refusal(429, refusal_reason::rate, {{"Retry-After", "2"}})});
    // ...while the tunnel's burst serves others, and a refused request took nothing from it.
    EXPECT_EQ(admit(from("192.0.2.2")), admission{admitted{false}});
    EXPECT_EQ(admit(from("192.0.2.3")), admission{admitted{false}});
    // The tunnel's burst of 3 went to visitors 1, 2 and 3. The next token is half a second away at
    // 2 a second, which Retry-After gives as a whole second, 1.
    EXPECT_EQ(admit(from("192.0.2.4")),
              admission{refusal(429, refusal_reason::rate, {{"Retry-After", "1"}})});
    // Two seconds at 0.5 a second give the first visitor its one request back, and the tunnel has
    // regained enough for both requests below.
    now_ += seconds(2);
    EXPECT_EQ(admit(from("192.0.2.1")), admission{admitted{false}});
    EXPECT_EQ(admit(from("192.0.2.4")), admission{admitted{false}});
}

TEST_F(TunnelGuard, AReloadAppliesToTheNextRequestAndCanRevokeTheTunnel) {
    EXPECT_EQ(admit(from("192.0.2.1")), admission{admitted{false}});
    publish("deny = [\"192.0.2.0/24\"]\n");
    EXPECT_EQ(admit(from("192.0.2.1")), admission{refusal(403, refusal_reason::ip)});

    // The token is both revoked and listed as a tenant, and the revocation wins. From then on
    // policy() is null, so callers must check it before use.
    source_.publish(read_file("[revoked]\ntoken_sha256 = [\"" + token_hex + "\"]\n[[tenant]]\n" +
                              "token_sha256 = \"" + token_hex + "\"\n"));
    EXPECT_EQ(admit(from("192.0.2.1")), admission{tunnel_revoked{}});
    EXPECT_EQ(guard_.policy(), nullptr);
    // Unlisted in a closed set: the same.
    source_.publish(read_file(""));
    EXPECT_EQ(admit(from("192.0.2.1")), admission{tunnel_revoked{}});
}

}  // namespace
}  // namespace vexor::server::tenants

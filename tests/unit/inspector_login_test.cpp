// Inspector logins: the limit per address with an injected clock, who a token or the admin
// secret names, how an API request authenticates, and the form field.
#include "server/inspector/credentials.hpp"
#include "server/inspector/login_limiter.hpp"

#include <gtest/gtest.h>

namespace vexor::server::inspector {
namespace {

using namespace std::chrono_literals;

// Written in the canonical form, so the check below names its tunnel "t0b1c", from the first four
// digits.
constexpr std::string_view token = "0b1c2d3e-4f50-4617-8a9b-0c1d2e3f4a5b";

// A server on which every token but `refused` may hold a tunnel, named by its first digits.
credential_check check_with(std::string_view secret) {
    // Returning no name is how the check refuses a token. The logins below must then fail too,
    // although the token itself is well formed.
    return {[](std::string_view canonical) -> std::optional<std::string> {
                if (canonical.starts_with("ffff")) return std::nullopt;
                return "t" + std::string(canonical.substr(0, 4));
            },
            secret};
}

// Three failures use up the allowance and the wait is 10s; after 4s it is 6s, and after 10s a try
// is free again. One more failure brings back the full 10s, so only one try had returned, not all
// three.
TEST(InspectorLogin, FailuresAreLimitedPerAddressAndRefill) {
    std::chrono::steady_clock::time_point now{};
    // The clock reads the local variable by reference, so moving it forward moves the limiter's
    // time without sleeping. The variable is declared first because it has to outlive the limiter.
    login_limiter limiter({3, 10s, 100}, [&now] { return now; });
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(limiter.retry_after("203.0.113.1"));
        limiter.failed("203.0.113.1");
    }
    EXPECT_EQ(limiter.retry_after("203.0.113.1"), 10s);
    EXPECT_FALSE(limiter.retry_after("203.0.113.2"));  // another address is not held up
    now += 4s;
    EXPECT_EQ(limiter.retry_after("203.0.113.1"), 6s);
    now += 6s;
    EXPECT_FALSE(limiter.retry_after("203.0.113.1"));
    limiter.failed("203.0.113.1");
    EXPECT_EQ(limiter.retry_after("203.0.113.1"), 10s);
}

TEST(InspectorLogin, ManyAddressesDoNotWashOutOnesRecord) {
    std::chrono::steady_clock::time_point now{};
    // The third limit is lowered to 4 so that ten other addresses exceed it. Time stands still, so
    // nothing refills, and the first address, with both of its tries used, must still be held up.
    login_limiter limiter({2, 60s, 4}, [&now] { return now; });
    limiter.failed("attacker");
    limiter.failed("attacker");
    for (int i = 0; i < 10; ++i) limiter.failed("other" + std::to_string(i));
    EXPECT_TRUE(limiter.retry_after("attacker"));
}

// Tokens are normalised before the check sees them: surrounding spaces, braces and capital letters
// still lead to "t0b1c".
TEST(InspectorLogin, ATokenNamesItsTunnelAndTheSecretTheOperator) {
    const auto check = check_with("s3cret-admin");
    EXPECT_EQ(login_principal(token, check), (principal{access::tunnel_owner, "t0b1c"}));
    // Any form of the token a client accepts.
    EXPECT_EQ(login_principal(" {0B1C2D3E-4F50-4617-8A9B-0C1D2E3F4A5B} ", check),
              (principal{access::tunnel_owner, "t0b1c"}));
    EXPECT_EQ(login_principal("s3cret-admin", check), (principal{access::operator_view, ""}));
    // The secret gets no such leniency: one trailing space or one capital letter is enough to
    // fail.
    EXPECT_FALSE(login_principal("s3cret-admin ", check));
    EXPECT_FALSE(login_principal("s3cret-admiN", check));
    EXPECT_FALSE(login_principal("", check));
    EXPECT_FALSE(login_principal("not a token", check));
    EXPECT_FALSE(login_principal("ffff2d3e-4f50-4617-8a9b-0c1d2e3f4a5b", check));  // not allowed
    // Without --admin-secret-file, nothing is the operator.
    EXPECT_FALSE(login_principal("", check_with("")));
}

TEST(InspectorLogin, AnApiRequestAuthenticatesByBearerTokenOrSessionCookie) {
    const auto check = check_with("s3cret-admin");
    session_store sessions;
    // The session names "xyz" while the token leads to "t0b1c", so the principal that comes back
    // tells which of the two credentials was used.
    const std::string id = *sessions.open({access::tunnel_owner, "xyz"});
    const std::string cookie = "vexor_inspect=" + id;
    // An empty principal stands for a refused request. The carrier is compared only for accepted
    // ones, so the refused rows can leave it at its default.
    struct case_ {
        protocol::header_list fields;
        std::optional<principal> who;
        credential_carrier carrier = credential_carrier::bearer;
    };
    const std::vector<case_> cases{
        {{{"Authorization", "Bearer " + std::string(token)}}, principal{access::tunnel_owner, "t0b1c"}},
        {{{"authorization", "bearer " + std::string(token)}}, principal{access::tunnel_owner, "t0b1c"}},
        {{{"Authorization", "Bearer s3cret-admin"}}, principal{access::operator_view, ""}},
        {{{"Cookie", cookie}}, principal{access::tunnel_owner, "xyz"}, credential_carrier::cookie},
        // The Bearer token speaks first, and a wrong one is not made up for by a cookie.
        {{{"Cookie", cookie}, {"Authorization", "Bearer " + std::string(token)}},
         principal{access::tunnel_owner, "t0b1c"}},
        {{{"Cookie", cookie}, {"Authorization", "Bearer nope"}}, std::nullopt},
        {{{"Authorization", "Basic abc"}, {"Cookie", cookie}}, principal{access::tunnel_owner, "xyz"},
         credential_carrier::cookie},
        {{{"Cookie", "vexor_inspect=" + std::string(32, 'c')}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = authenticate(c.fields, sessions, check);
        // This must stop the test on a mismatch, because the expected principal is dereferenced
        // below.
        ASSERT_EQ(got.has_value(), c.who.has_value()) << c.fields.back().second;
        if (!got) continue;
        EXPECT_EQ(got->who, *c.who);
        EXPECT_EQ(got->carrier, c.carrier);
    }
}

TEST(InspectorLogin, TheTokenFormField) {
    EXPECT_EQ(form_field("token=abc", "token"), "abc");
    // The first of two equal names wins. In its value %2B becomes a plus, the bare plus a space
    // and %3d an equals sign, giving "a+b c=".
    EXPECT_EQ(form_field("x=1&token=a%2Bb+c%3d&token=second", "token"), "a+b c=");
    // Names are decoded before they are compared: %65 is the letter e.
    EXPECT_EQ(form_field("tok%65n=v", "token"), "v");
    EXPECT_EQ(form_field("token=", "token"), "");
    // A name without an equals sign counts as present with an empty value, which differs from the
    // missing field of the "tokens" line.
    EXPECT_EQ(form_field("token", "token"), "");
    EXPECT_FALSE(form_field("tokens=abc", "token"));
    // A broken escape, with wrong digits or cut short as in the next line, makes the whole field
    // unusable instead of passing through as raw text.
    EXPECT_FALSE(form_field("token=%zz", "token"));
    EXPECT_FALSE(form_field("token=%4", "token"));
    EXPECT_FALSE(form_field("", "token"));
}

// The scheme is matched in any letter case and extra spaces are dropped, but a space must follow
// the scheme and a token must follow the space.
TEST(InspectorLogin, BearerTokens) {
    EXPECT_EQ(bearer_token("Bearer abc"), "abc");
    EXPECT_EQ(bearer_token("  BEARER   abc "), "abc");
    EXPECT_FALSE(bearer_token("Bearer"));
    EXPECT_FALSE(bearer_token("Bearer "));
    EXPECT_FALSE(bearer_token("Basic abc"));
    EXPECT_FALSE(bearer_token("Bearerabc"));
}

}  // namespace
}  // namespace vexor::server::inspector

// Inspector sessions and their cookie: random ids, expiry after 12 hours unused with an
// injected clock, logout, the bound, and the cookie's attributes.
#include "server/inspector/session_cookie.hpp"
#include "server/inspector/session_store.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vexor::server::inspector {
namespace {

using namespace std::chrono_literals;

// A clock moved by hand. The function it returns reads `now` through this object, so the clock has
// to outlive the store that uses it; the tests declare it first.
struct fake_clock {
    std::chrono::steady_clock::time_point now{};
    clock_function function() {
        return [this] { return now; };
    }
};

const principal owner{access::tunnel_owner, "abc"};

TEST(InspectorSessions, IdsAreRandom128BitHex) {
    session_store sessions;
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = sessions.open(owner);
        ASSERT_TRUE(id);
        // 32 hex digits of 4 bits each make the 128 bits.
        EXPECT_EQ(id->size(), 32u);
        EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(InspectorSessions, EndAfter12HoursUnusedOrAtLogout) {
    fake_clock clock;
    session_store sessions(clock.function());
    const std::string kept = *sessions.open(owner);
    const std::string idle = *sessions.open({access::operator_view, ""});
    const std::string left = *sessions.open(owner);

    clock.now += 11h;
    // A lookup also counts as a use. Without this call `kept` would end together with `idle` an
    // hour later.
    EXPECT_EQ(sessions.find(kept), owner);  // used: its 12 hours start again
    sessions.close(left);
    EXPECT_FALSE(sessions.find(left));

    clock.now += 1h;  // `idle` was last used 12 hours ago
    // The limit itself already counts as ended: 11 hours and 1 hour make exactly 12.
    EXPECT_FALSE(sessions.find(idle));
    clock.now += 11h - 1s;  // `kept`, last used at 11 hours, has a second left
    // This lookup renews the session once more, so the step of 12 hours below is again measured
    // from here.
    EXPECT_EQ(sessions.find(kept), owner);
    clock.now += 12h;
    EXPECT_FALSE(sessions.find(kept));
    EXPECT_FALSE(sessions.find("not-a-session"));
}

TEST(InspectorSessions, AFullStoreForgetsEndedSessionsThenTheLeastRecentlyUsed) {
    fake_clock clock;
    // Room for three sessions, opened a minute apart so that their order of last use is clear.
    session_store sessions(clock.function(), 3);
    const std::string old = *sessions.open(owner);
    clock.now += 1min;
    const std::string used = *sessions.open(owner);
    clock.now += 1min;
    const std::string third = *sessions.open(owner);
    clock.now += 1min;
    // Called for its effect on the time of last use, so the result is dropped. The last uses are
    // now at minute 3 for `old`, 1 for `used` and 2 for `third`, which makes `used` the one to go.
    sessions.find(old);  // now the most recently used
    const std::string fourth = *sessions.open(owner);
    EXPECT_EQ(sessions.size(), 3u);
    EXPECT_FALSE(sessions.find(used));
    EXPECT_TRUE(sessions.find(old));
    EXPECT_TRUE(sessions.find(third));
    EXPECT_TRUE(sessions.find(fourth));

    // All three are now past 12 hours. The open clears every ended session and not just the one
    // whose place it needs, so the new one is alone.
    clock.now += 13h;
    sessions.open(owner);
    EXPECT_EQ(sessions.size(), 1u);  // the ended ones went first
}

TEST(InspectorSessions, ClosingATunnelEndsItsOwnersSessionsOnly) {
    session_store sessions;
    const std::string mine = *sessions.open(owner);
    const std::string other = *sessions.open({access::tunnel_owner, "xyz"});
    const std::string admin = *sessions.open({access::operator_view, ""});
    // Both the kind of access and the tunnel name count: the owner of another tunnel and the
    // operator, whose name is empty, stay signed in.
    sessions.close_tunnel("abc");
    EXPECT_FALSE(sessions.find(mine));
    EXPECT_TRUE(sessions.find(other));
    EXPECT_TRUE(sessions.find(admin));
}

TEST(InspectorSessions, TheCookie) {
    const std::string id(32, 'a');
    // Secure is left out over plain HTTP, where a browser would not send such a cookie back.
    EXPECT_EQ(session_cookie(id, cookie_transport::http),
              "vexor_inspect=" + id + "; HttpOnly; SameSite=Strict; Path=/inspect/");
    EXPECT_EQ(session_cookie(id, cookie_transport::https),
              "vexor_inspect=" + id + "; HttpOnly; SameSite=Strict; Path=/inspect/; Secure");
    // Max-Age=0 makes the browser drop the cookie. The path has to match the one it was set with,
    // or the old cookie would stay.
    EXPECT_EQ(ended_session_cookie(cookie_transport::https),
              "vexor_inspect=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/inspect/; Secure");

    struct case_ {
        protocol::header_list fields;
        std::optional<std::string> id;
    };
    const std::string other(32, 'b');
    // The field name is matched without regard to case, the cookie name as a whole. A value that
    // is not 32 lowercase hex digits is passed over and the search goes on, so a bad cookie in
    // front does not hide a good one.
    const std::vector<case_> cases{
        {{{"Cookie", "vexor_inspect=" + id}}, id},
        {{{"cookie", "theme=dark; vexor_inspect=" + id + "; x=1"}}, id},
        {{{"Cookie", "a=1"}, {"Cookie", "vexor_inspect=" + other}}, other},
        {{{"Cookie", "vexor_inspect=" + std::string(32, 'A')}}, std::nullopt},  // not our form
        {{{"Cookie", "vexor_inspect=short; vexor_inspect=" + id}}, id},
        {{{"Cookie", "xvexor_inspect=" + id}}, std::nullopt},
        {{{"X-Cookie", "vexor_inspect=" + id}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The guard is needed for the row without fields, where back() would have nothing to
        // return.
        EXPECT_EQ(session_id_in(c.fields), c.id) << (c.fields.empty() ? "" : c.fields.back().second);
    }
}

}  // namespace
}  // namespace vexor::server::inspector

// The tenants file of a running server: loading, reloads that keep the set in force when bad,
// the names and holdings it gives, the facts of a request and the count of connections.
#include "server/tenants/request_step.hpp"
#include "server/tenants/tenant_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vexor::server::tenants {
namespace {

namespace ip = boost::asio::ip;

const std::string owner = "5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string other = "6b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b";

class TenantService : public testing::Test {
protected:
    // The temporary stream replaces the old content and closes at the end of the statement, so the
    // text is in the file before a following open or reload reads it.
    void write(const std::string& text) { std::ofstream(path_) << text; }

    // The file names a tenant by the digest of its token. `extra` lands inside the same table, so
    // its keys belong to this tenant.
    std::string tenant(const std::string& token, const std::string& extra = "") {
        return "[[tenant]]\ntoken_sha256 = \"" + hex_of(digest_of(token)) + "\"\n" + extra +
               "\n";
    }

    // Gives null when the file is refused, so tests check the result before using it.
    std::unique_ptr<tenant_service> open() { return tenant_service::open(path_, bounds_); }

    void TearDown() override { std::filesystem::remove(path_); }

    // The process id keeps test processes that run at the same time from overwriting each other's
    // file.
    const std::string path_ = (std::filesystem::path(testing::TempDir()) /
                               ("tenant_service_test_" + std::to_string(::getpid()) + ".toml"))
                                  .string();
    const file_bounds bounds_{1024, 20};
};

TEST_F(TenantService, NamesAndHoldingsFollowTheFileInForce) {
    write(tenant(owner, "name = \"myapp\""));
    auto service = open();
    ASSERT_TRUE(service);
    const token_digest mine = digest_of(owner), theirs = digest_of(other);
    // A name given in the file wins over the derived one.
    EXPECT_EQ(service->name_for(mine, "derived"), "myapp");
    EXPECT_EQ(service->name_for(theirs, "derived"), std::nullopt);  // a closed file
    EXPECT_TRUE(service->holds(mine, "myapp", "derived"));
    // While "myapp" is reserved for this token, the derived name is not an alternative it may
    // hold.
    EXPECT_FALSE(service->holds(mine, "derived", "derived"));

    // Open to unlisted tokens, the reserved name gone: the tunnel under it is no longer held.
    write("[defaults]\nopen = true\n" + tenant(owner));
    ASSERT_TRUE(service->reload());
    EXPECT_EQ(service->name_for(theirs, "derived"), "derived");
    EXPECT_FALSE(service->holds(mine, "myapp", "derived"));
    EXPECT_TRUE(service->holds(mine, "derived", "derived"));

    // Revocation outranks both the tenant's own entry and open = true: the token loses the name it
    // held and gets no new one.
    write("[defaults]\nopen = true\n" + tenant(owner) + "[revoked]\ntoken_sha256 = [\"" +
          hex_of(mine) + "\"]\n");
    ASSERT_TRUE(service->reload());
    EXPECT_FALSE(service->holds(mine, "derived", "derived"));
    EXPECT_EQ(service->name_for(mine, "derived"), std::nullopt);
}

TEST_F(TenantService, ABadFileIsRefusedAtStartAndKeepsTheOldOneOnReload) {
    // An unknown key is enough to refuse the file; the same entry without it loads in other tests.
    write(tenant(owner, "colour = \"red\""));
    EXPECT_FALSE(open());
    std::filesystem::remove(path_);
    EXPECT_FALSE(open());

    write(tenant(owner, "name = \"myapp\""));
    auto service = open();
    ASSERT_TRUE(service);
    // The first text is valid TOML but its tenant lacks the digest; the second does not parse at
    // all.
    for (const char* bad : {"[[tenant]]\nname = \"nohash\"\n", "not toml at all ["}) {
        write(bad);
        EXPECT_FALSE(service->reload()) << bad;
        EXPECT_EQ(service->name_for(digest_of(owner), "derived"), "myapp") << bad;
    }
}

TEST_F(TenantService, ConnectionsAreCountedOncePerTunnelTheyHold) {
    write(tenant(owner));
    auto service = open();
    ASSERT_TRUE(service);
    auto first = service->tenancy_for(digest_of(owner), "a");
    auto second = service->tenancy_for(digest_of(owner), "b");
    connection_hold one, two;
    one.hold(first);
    // Holding the same tunnel again adds nothing, so the two connections make 2, not 3.
    one.hold(first);
    two.hold(first);
    EXPECT_EQ(first->connections.load(), 2u);
    // A connection leaves itself out: 2 - 1 = 1. On `second`, which it does not hold, there is
    // nothing to subtract from 0.
    EXPECT_EQ(one.others_on(*first), 1u);
    EXPECT_EQ(one.others_on(*second), 0u);
    two.hold(second);  // the connection moved on to another tunnel
    EXPECT_EQ(first->connections.load(), 1u);
    {
        // Moving a hold hands over its count instead of adding one. When `moved` goes out of scope
        // the count falls to 0, although `two` still exists.
        connection_hold moved = std::move(two);
        EXPECT_EQ(second->connections.load(), 1u);
    }
    EXPECT_EQ(second->connections.load(), 0u);
}

TEST(RequestStep, FactsOfARequest) {
    // An IPv4 address in its IPv6-mapped form, as a dual-stack socket reports it. The facts must
    // carry the plain IPv4 address, so that both forms count as one visitor.
    const auto visitor = ip::make_address("::ffff:203.0.113.7");
    connection_hold hold;
    policy_source source(std::make_shared<policy_set>());
    password_checker checker(1, 1);
    tunnel_tenancy tenancy(source, digest_of(owner), "a", checker);
    struct example {
        protocol::header_list fields;
        std::optional<std::string_view> authorization;
    };
    // Field names match in any letter case, so the two spellings in the last example are
    // duplicates and neither value is picked.
    const example cases[] = {
        {{}, std::nullopt},
        {{{"Authorization", "Basic YTpi"}, {"Accept", "*/*"}}, "Basic YTpi"},
        // Two credentials are none.
        {{{"authorization", "Basic YTpi"}, {"AUTHORIZATION", "Basic YTpj"}}, std::nullopt},
    };
    for (const auto& [fields, authorization] : cases) {
        const request_facts facts = facts_of(visitor, fields, 12, hold, tenancy);
        EXPECT_EQ(facts.authorization, authorization);
        EXPECT_EQ(facts.visitor, to_peer_address(ip::make_address("203.0.113.7")));
        EXPECT_EQ(facts.body_length, 12u);
    }
    protocol::header_list fields{{"Authorization", "x"}, {"Host", "a"}, {"authorization", "y"}};
    // Every spelling is removed, not just the first match, and the other fields stay.
    strip_authorization(fields);
    EXPECT_EQ(fields, (protocol::header_list{{"Host", "a"}}));
}

TEST(RequestStep, TheVisitorBehindATrustedProxy) {
    const address_ranges trusted({*parse_address_range("10.0.0.0/8")});
    const protocol::header_list forwarded{{"X-Forwarded-For", "198.51.100.1, 203.0.113.7"},
                                          {"x-forwarded-for", "10.0.0.9"}};
    const std::tuple<std::string_view, std::string> cases[] = {
        {"10.0.0.1", "203.0.113.7"},   // a trusted peer: its header names the visitor
        {"192.0.2.5", "192.0.2.5"},    // any other peer is the visitor itself
    };
    for (const auto& [peer, visitor] : cases) {
        EXPECT_EQ(visitor_of(peer, trusted, forwarded), ip::make_address(visitor)) << peer;
    }
    // With no trusted ranges the header is ignored, even for a peer that was trusted above.
    EXPECT_EQ(visitor_of("10.0.0.1", address_ranges{}, forwarded), ip::make_address("10.0.0.1"));
    // A peer that is not an address gives no visitor; the header does not stand in for it.
    EXPECT_EQ(visitor_of("unknown", trusted, forwarded), std::nullopt);
}

}  // namespace
}  // namespace vexor::server::tenants

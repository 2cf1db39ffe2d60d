// Tunnel names: a digest of the token, the same for every spelling, different between tokens.
#include "protocol/token.hpp"
#include "server/tunnel_name.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vexor::server {
namespace {

std::string name_of(std::string_view token) {
    return tunnel_name(*protocol::canonical_token(token));
}

TEST(TunnelName, IsAPrefixOfTheSha256OfTheCanonicalToken) {
    // sha256("5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"), computed independently with sha256sum.
    EXPECT_EQ(tunnel_name("5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"), "180ca874317e");
    EXPECT_EQ(tunnel_name("5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b").size(), tunnel_name_length);
}

TEST(TunnelName, EverySpellingOfOneTokenGivesOneName) {
    const std::string expected = name_of("5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b");
    for (std::string_view form : {"5B0E9C3A-1F2D-4E5F-8A9B-0C1D2E3F4A5B",
                                  "5b0e9c3a1f2d4e5f8a9b0c1d2e3f4a5b",
                                  "{5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b}",
                                  "urn:uuid:5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"}) {
        EXPECT_EQ(name_of(form), expected) << form;
    }
}

TEST(TunnelName, DifferentTokensGetDifferentNames) {
    std::set<std::string> names;
    for (int i = 0; i < 256; ++i) {
        char token[40];
        std::snprintf(token, sizeof token, "00000000-0000-4000-8000-%012x", i);
        names.insert(name_of(token));
    }
    EXPECT_EQ(names.size(), 256u);
}

}  // namespace
}  // namespace vexor::server

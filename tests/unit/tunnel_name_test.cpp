// Tunnel names: a digest of the token, the same for every spelling, different between tokens.
#include "protocol/token.hpp"
#include "server/names/tunnel_name.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vexor::server {
namespace {

// Checks that a tunnel's name is the start of the hex SHA-256 of its token's canonical form, cut
// to the wanted length. This helper runs the whole path from canonical_token() through digest_of()
// to tunnel_name(), and dereferences the canonical form unchecked, so it takes well-formed tokens
// only.
std::string name_of(std::string_view token, std::size_t length = default_name_length) {
    return tunnel_name(digest_of(*protocol::canonical_token(token)), length);
}

TEST(TunnelName, IsAPrefixOfTheSha256OfTheCanonicalToken) {
    // sha256("5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"), computed independently with sha256sum.
    const std::string_view whole =
        "180ca874317e9b45427ebb499bdfed783fcda06023145ad75b624d8216eb65c0";
    // Hashes the canonical text directly, without canonical_token(), which pins down the exact
    // bytes the digest covers, dashes and lower case included.
    const token_digest digest = digest_of("5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(hex_of(digest), whole);
    for (std::size_t length : {std::size_t{1}, std::size_t{5}, std::size_t{12},
                               default_name_length, largest_name_length}) {
        EXPECT_EQ(tunnel_name(digest, length), whole.substr(0, length));
    }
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

TEST(TunnelName, DifferentTokensGetDifferentNamesAndDigests) {
    std::set<std::string> names;
    const token_digest first = digest_of("00000000-0000-4000-8000-000000000000");
    for (int i = 0; i < 256; ++i) {
        char token[40];
        // Twelve zero-padded hex digits complete the last group, so 255 ends in 0000000000ff; the
        // 36 characters and the terminator fit in 40.
        std::snprintf(token, sizeof token, "00000000-0000-4000-8000-%012x", i);
        names.insert(name_of(token));
        EXPECT_EQ(same_digest(digest_of(token), first), i == 0) << token;
    }
    // The set drops duplicates, so 256 entries mean that no two names collided at the default
    // length.
    EXPECT_EQ(names.size(), 256u);
}

}  // namespace
}  // namespace vexor::server

// Token forms: every accepted UUID spelling has one canonical form; anything else has none.
#include "protocol/token.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace vexor::protocol {
namespace {

TEST(CanonicalToken, EveryAcceptedFormGivesTheLowercaseHyphenatedOne) {
    constexpr std::string_view canonical = "5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b";
    const std::string_view forms[] = {
        "5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b",
        "5B0E9C3A-1F2D-4E5F-8A9B-0C1D2E3F4A5B",
        "5b0e9c3a1f2d4e5f8a9b0c1d2e3f4a5b",
        "{5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b}",
        "urn:uuid:5b0E9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b",
    };
    for (std::string_view form : forms) EXPECT_EQ(canonical_token(form), canonical) << form;
}

TEST(CanonicalToken, AnythingElseIsNoToken) {
    const std::string_view refused[] = {
        "",
        "not-a-token",
        "5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5",      // one digit short
        "5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5bb",    // one digit too many, 37 characters
        "5b0e9c3a-1f2d-4e5f-8a9b_0c1d2e3f4a5b",     // wrong separator
        "5b0e9c3a1-f2d-4e5f-8a9b-0c1d2e3f4a5b",     // hyphen out of place
        "5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5g",     // not hex
        "5b0e9c3a1f2d4e5f8a9b0c1d2e3f4a5z",
        "(5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b)",
        "URN:UUID:5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b",  // the prefix is lower case only
        "urn:uuid:5b0e9c3a1f2d4e5f8a9b0c1d2e3f4a5b0000",
    };
    for (std::string_view text : refused) EXPECT_EQ(canonical_token(text), std::nullopt) << text;
}

}  // namespace
}  // namespace vexor::protocol

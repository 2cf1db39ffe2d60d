// The allow-list file: tokens in any spelling, comments, bad lines, and reloading.
#include "server/tunnel/allow_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vexor::server {
namespace {

// The list can match a plain token or a hashed line, so the lookup takes the token together with
// its digest.
bool allows(const allow_list& list, const std::string& token) {
    return list.allows(token, digest_of(token));
}

TEST(AllowList, TokensCommentsAndBadLines) {
    const auto parsed = parse_allow_list(
        "# tokens of the team\n"
        "5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b\n"
        "\n"
        "  {6B0E9C3A-1F2D-4E5F-8A9B-0C1D2E3F4A5B}   # Ann's laptop\r\n"
        "not-a-token\n"
        "7b0e9c3a1f2d4e5f8a9b0c1d2e3f4a5b\n"
        "sha256:9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08 # hashed\n"
        "sha256:9f86d081\n"
        "sha256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n");
    // Braces, capitals and missing hyphens all lead to the same lower-case hyphenated form, so a
    // lookup needs only that one spelling.
    EXPECT_EQ(parsed.tokens,
              (std::unordered_set<std::string>{"5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b",
                                               "6b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b",
                                               "7b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"}));
    EXPECT_EQ(parsed.bad_lines, (std::vector<std::size_t>{5, 8, 9}));
    EXPECT_EQ(parsed.digests.size(), 1u);
    // A hashed line admits the token whose digest it holds, and no other.
    const std::string hashed = "0b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b";
    // The hashed line is built from the token with the same functions that the lookup uses, so no
    // digest has to be written out here.
    const auto with_hash = parse_allow_list("sha256:" + hex_of(digest_of(hashed)));
    EXPECT_TRUE(with_hash.allows(hashed, digest_of(hashed)));
    const std::string other = "5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b";
    EXPECT_FALSE(with_hash.allows(other, digest_of(other)));
    EXPECT_TRUE(parse_allow_list("").tokens.empty());
    EXPECT_TRUE(parse_allow_list("").bad_lines.empty());
}

TEST(AllowList, ReloadReplacesTheListAndAFailedReloadKeepsIt) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "allow_list_test";
    std::filesystem::create_directories(dir);
    const auto path = dir / "tokens";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load() reads it.
    std::ofstream(path) << "5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b\n";

    allow_list list(path.string());
    ASSERT_TRUE(list.load());
    EXPECT_TRUE(allows(list, "5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"));
    EXPECT_FALSE(allows(list, "6b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"));

    // Opening for output truncates the file, so the first token is gone from it and must also go
    // from the list after the reload.
    std::ofstream(path) << "6b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b\n";
    ASSERT_TRUE(list.load());
    EXPECT_FALSE(allows(list, "5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"));
    EXPECT_TRUE(allows(list, "6b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"));

    // With the file missing, load() reports failure but the tokens of the last good load stay in
    // force, so a file that vanishes does not lock out its users.
    std::filesystem::remove(path);
    EXPECT_FALSE(list.load());
    EXPECT_TRUE(allows(list, "6b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"));

    // The path is free for a directory only because the file was removed above.
    std::filesystem::create_directory(path);  // not a file: refused, not read
    EXPECT_FALSE(list.load());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexor::server

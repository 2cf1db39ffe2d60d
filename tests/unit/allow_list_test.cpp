// The allow-list file: tokens in any spelling, comments, bad lines, and reloading.
#include "server/tunnel/allow_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vexor::server {
namespace {

TEST(AllowList, TokensCommentsAndBadLines) {
    const auto parsed = parse_allow_list(
        "# tokens of the team\n"
        "5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b\n"
        "\n"
        "  {6B0E9C3A-1F2D-4E5F-8A9B-0C1D2E3F4A5B}   # Ann's laptop\r\n"
        "not-a-token\n"
        "7b0e9c3a1f2d4e5f8a9b0c1d2e3f4a5b");
    EXPECT_EQ(parsed.tokens,
              (std::unordered_set<std::string>{"5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b",
                                               "6b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b",
                                               "7b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"}));
    EXPECT_EQ(parsed.bad_lines, std::vector<std::size_t>{5});
    EXPECT_TRUE(parse_allow_list("").tokens.empty());
    EXPECT_TRUE(parse_allow_list("").bad_lines.empty());
}

TEST(AllowList, ReloadReplacesTheListAndAFailedReloadKeepsIt) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "allow_list_test";
    std::filesystem::create_directories(dir);
    const auto path = dir / "tokens";
    std::ofstream(path) << "5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b\n";

    allow_list list(path.string());
    ASSERT_TRUE(list.load());
    EXPECT_TRUE(list.allows("5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"));
    EXPECT_FALSE(list.allows("6b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"));

    std::ofstream(path) << "6b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b\n";
    ASSERT_TRUE(list.load());
    EXPECT_FALSE(list.allows("5b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"));
    EXPECT_TRUE(list.allows("6b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"));

    std::filesystem::remove(path);
    EXPECT_FALSE(list.load());
    EXPECT_TRUE(list.allows("6b0e9c3a-1f2d-4e5f-8a9b-0c1d2e3f4a5b"));

    std::filesystem::create_directory(path);  // not a file: refused, not read
    EXPECT_FALSE(list.load());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexor::server

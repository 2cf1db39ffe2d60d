// The status line's token prefix: whole characters, never a cut UTF-8 sequence.
#include "client/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The count is in characters, not bytes: of nine two-byte characters, 8 are kept, which is 16
// bytes, and a four-byte character in eighth place is kept whole, for 11 bytes in all. A shorter
// text comes back unchanged, and an opening brace counts as a character.
TEST(FirstCharacters, TakesWholeCharactersUpToTheCount) {
    struct prefix_case {
        std::string text;
        std::size_t count;
        std::string expected;
    };
    const std::vector<prefix_case> cases = {
        {"67e55044-10b1-426f-9247-bb680e5fe0c8", 8, "67e55044"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", 8, "{67e5504"},
        {"abc", 8, "abc"},
        {"", 8, ""},
        {"12345678", 8, "12345678"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 8,
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
        {"1234567\xf0\x9f\x93\x8bz", 8, "1234567\xf0\x9f\x93\x8b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vexor::client::first_characters(c.text, c.count), c.expected) << c.text;
    }
}

}  // namespace

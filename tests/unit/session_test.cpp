// The session's own console text: the connected banner and the rejection lines.
#include "client/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ConnectedBanner, ShowsThePublicUrlAndTheLocalAppEndingInAnEmptyLine) {
    EXPECT_EQ(vexor::client::connected_banner("https://abc.example.dev", 3000),
              "\u2713 Tunnel connected!\n"
              "\n"
              "\U0001F310 Share this URL with others (clients, testers, etc.):\n"
              "   https://abc.example.dev\n"
              "\n"
              "\U0001F5A5\uFE0F  Your local app is still on:\n"
              "   http://localhost:3000\n");
}

TEST(ConnectedBanner, WritesPortsInPlainDecimal) {
    // The ends of the 16-bit port range. The newline in the searched text proves that nothing
    // follows the digits, and 65535 would show any digit grouping such as 65,535.
    EXPECT_NE(vexor::client::connected_banner("u", 0).find("   http://localhost:0\n"), std::string::npos);
    EXPECT_NE(vexor::client::connected_banner("u", 65535).find("   http://localhost:65535\n"),
              std::string::npos);
}

TEST(RejectionLines, AddTheHintOnlyWhenTheServerSaysAlreadyActive) {
    // One string per console line, so a rejection with the hint gives three lines and one without
    // gives two.
    const std::vector<std::string> hint{
        "\u26A0\uFE0F  A tunnel with this token is already active.",
        "   Stop the existing tunnel first, or use 'vexor logout' to get a new token."};
    struct Case {
        std::string message;
        bool already_active;
    };
    // The phrase may stand anywhere in the message, but must match exactly: other letter case or a
    // second space between the words does not count.
    const Case cases[] = {
        {"already active", true},
        {"Tunnel already active for this token", true},
        {"ALREADY ACTIVE", false},
        {"Already Active", false},
        {"already  active", false},
        {"invalid token", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The server's message is repeated as received in both outcomes; an empty one leaves just
        // the prefix, followed by "Connection rejected."
        std::vector<std::string> expected{"\u274C Error: " + c.message};
        if (c.already_active) {
            expected.insert(expected.end(), hint.begin(), hint.end());
        } else {
            expected.push_back("Connection rejected.");
        }
        EXPECT_EQ(vexor::client::rejection_lines(c.message), expected) << c.message;
    }
}

}  // namespace

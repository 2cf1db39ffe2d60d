// The command line: accepted forms, what the parser answers by itself, and the server URL.
#include "client/cli.hpp"

#include "help_options.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using vexor::client::Args;
using vexor::cli_exit;
using vexor::client::parse_args;

std::string production_url(std::string_view scheme, std::string_view suffix = "") {
    return std::string(scheme) + "://" + std::string(vexor::client::production_host()) +
           std::string(suffix);
}

// One accepted command line and the values it must parse to. server_port is optional so that a
// --server-port left out (nullopt) stays distinct from an explicit 0.
struct start_case {
    std::vector<std::string> args;
    std::uint16_t port;
    std::string server;
    std::optional<std::uint16_t> server_port;
};

// Covers both ends of the 16-bit range and leading zeros, which do not make the number octal:
// "008080" is 8080. Options may stand before or after the port, as "--name value" or
// "--name=value". An empty --server stays empty instead of turning into the default URL, and a
// host with non-ASCII UTF-8 is accepted.
TEST(ParseArgs, StartTakesPortServerAndServerPort) {
    const std::vector<start_case> cases = {
        {{"start", "3000"}, 3000, vexor::client::default_server_url(), std::nullopt},
        {{"start", "0"}, 0, vexor::client::default_server_url(), std::nullopt},
        {{"start", "65535"}, 65535, vexor::client::default_server_url(), std::nullopt},
        {{"start", "008080"}, 8080, vexor::client::default_server_url(), std::nullopt},
        {{"start", "80", "--server", "ws://localhost:7000"}, 80, "ws://localhost:7000",
         std::nullopt},
        {{"start", "--server=wss://h/p", "--server-port", "9000", "80"}, 80, "wss://h/p", 9000},
        {{"start", "80", "--server-port", "0"}, 80, vexor::client::default_server_url(), 0},
        {{"start", "80", "--server", ""}, 80, "", std::nullopt},
        {{"start", "80", "--server", "wss://tünnel.example"}, 80, "wss://tünnel.example",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // All rows share the checks below, so the trace is what tells a failure's row.
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto parsed = parse_args(c.args);
        // Has to be fatal: if the parser answered with an exit instead, the std::get below would
        // throw.
        ASSERT_TRUE(std::holds_alternative<Args>(parsed));
        // get_if yields null when another command was parsed, so the check after it has to stop
        // the test before start is dereferenced.
        const auto* start = std::get_if<vexor::client::Start>(&std::get<Args>(parsed).command);
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start->port, c.port);
        EXPECT_EQ(start->server, c.server);
        // Compares the optionals themselves: for "--server-port 0" the result must hold 0, and an
        // empty optional would fail.
        EXPECT_EQ(start->server_port, c.server_port);
    }
}

TEST(ParseArgs, CommandsWithoutValues) {
    // Returns the command by value because the parse result ends with the call. A fatal ASSERT
    // cannot be used in a lambda that returns a value, so after a failed EXPECT the std::get
    // throws and the test ends there.
    auto command_of = [](std::string name) {
        auto parsed = parse_args({std::move(name)});
        EXPECT_TRUE(std::holds_alternative<Args>(parsed));
        return std::get<Args>(parsed).command;
    };
    EXPECT_TRUE(std::holds_alternative<vexor::client::Status>(command_of("status")));
    EXPECT_TRUE(std::holds_alternative<vexor::client::Logout>(command_of("logout")));
    EXPECT_TRUE(std::holds_alternative<vexor::client::Version>(command_of("version")));
}

TEST(ParseArgs, DefaultServerIsTheProductionHostOverTls) {
    // The default carries no port and no path, just scheme and host.
    EXPECT_EQ(vexor::client::default_server_url(), production_url("wss"));
    EXPECT_FALSE(vexor::client::production_host().empty());
}

// For command lines the parser answers by itself. If it yields Args instead, the failure is
// recorded and a status of -1 comes back, which matches neither the 0 nor the 2 that callers
// expect, so they go on without an exception.
cli_exit exit_of(const std::vector<std::string>& args) {
    auto parsed = parse_args(args);
    EXPECT_TRUE(std::holds_alternative<cli_exit>(parsed)) << testing::PrintToString(args);
    if (!std::holds_alternative<cli_exit>(parsed)) return {-1, {}, {}};
    return std::get<cli_exit>(parsed);
}

// Numbers are refused, not clamped, trimmed or partly read: 65536 is one past the maximum, and "80
// ", "+5", "0x10" and "1e3" all fail. Also refused are options without their value, a server that
// is not UTF-8, the short forms -s and -p, surplus words after a complete command, and unknown
// names, even as the argument of help.
TEST(ParseArgs, UsageErrorsGoToStandardErrorWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"start"},
        {"start", "70000"},
        {"start", "65536"},
        {"start", "-1"},
        {"start", "+5"},
        {"start", "abc"},
        {"start", "0x10"},
        {"start", " 80"},
        {"start", "80 "},
        {"start", ""},
        {"start", "1e3"},
        {"start", "80", "81"},
        {"start", "80", "--server-port", "70000"},
        {"start", "80", "--server-port", "-5"},
        {"start", "80", "--server-port"},
        {"start", "80", "--server"},
        {"start", "80", "--server", "ws://\xff\xfe"},
        {"start", "80", "--bogus"},
        {"start", "80", "-s", "ws://x"},
        {"start", "80", "-p", "9000"},
        {"bogus"},
        {"status", "extra"},
        {"version", "--server", "x"},
        {"--bogus"},
        {"help", "bogus"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const cli_exit exit = exit_of(args);
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.out.empty()) << exit.out;
        // Asks for some message without fixing its wording, so error texts can change freely.
        EXPECT_FALSE(exit.err.empty());
    }
}

TEST(ParseArgs, NoArgumentsShowsTheHelpAsAUsageError) {
    const cli_exit bare = exit_of({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(bare.out.empty());
    // The text is the same as for --help; what differs is the stream and the status, 2 instead of
    // 0.
    EXPECT_EQ(bare.err, exit_of({"--help"}).out);
}

TEST(ParseArgs, VersionFlagPrintsTheVersionLine) {
    for (const char* flag : {"-V", "--version"}) {
        const cli_exit exit = exit_of({flag});
        EXPECT_EQ(exit.status, 0);
        // The version is spelled out here, final newline included, so a new version number has to
        // be entered here too.
        EXPECT_EQ(exit.out, "vexor 0.2.0\n");
        EXPECT_TRUE(exit.err.empty());
    }
}

// A help flag wins over a missing required value: "start" alone is a usage error with status 2,
// while "start -h" succeeds with 0. It works after the port as well, as in "start 80 --help".
TEST(ParseArgs, HelpOnEveryCommandGoesToStandardOutput) {
    const std::vector<std::vector<std::string>> cases = {
        {"-h"},          {"--help"},         {"help"},           {"start", "-h"},
        {"start", "--help"}, {"start", "80", "--help"}, {"status", "--help"}, {"logout", "-h"},
        {"version", "--help"}, {"help", "start"},  {"help", "status"},   {"help", "help"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const cli_exit exit = exit_of(args);
        EXPECT_EQ(exit.status, 0);
        EXPECT_TRUE(exit.err.empty());
        EXPECT_NE(exit.out.find("Usage:"), std::string::npos) << exit.out;
    }
}

TEST(ParseArgs, HelpCommandShowsTheNamedCommandsHelp) {
    for (const char* command : {"start", "status", "logout", "version"}) {
        SCOPED_TRACE(command);
        // Compares the two outputs with each other, so wording can change as long as both routes
        // give the same text.
        EXPECT_EQ(exit_of({"help", command}).out, exit_of({command, "--help"}).out);
    }
    EXPECT_EQ(exit_of({"help"}).out, exit_of({"--help"}).out);
}

TEST(ParseArgs, TopLevelHelpListsAboutTextAndCommandsInOrder) {
    const std::string help = exit_of({"--help"}).out;
    EXPECT_NE(help.find("Localhost tunnel tool - Share your localhost with the world"),
              std::string::npos);
    // Holds where the previous line was found. Starting at 0 means the first command text may not
    // open the help, which leaves room for the about text.
    std::size_t previous = 0;
    for (const char* line : {"Start a tunnel", "Show tunnel status", "Logout and rotate token",
                             "Show version"}) {
        SCOPED_TRACE(line);
        const std::size_t at = help.find(line);
        // Fatal because npos is the largest size_t: it would pass the order check below and then
        // make each later comparison fail.
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(at, previous);
        previous = at;
    }
    EXPECT_NE(help.find("-V,--version"), std::string::npos);
}

// The "\n" closing each help text proves that the text runs to the end of its line unwrapped, even
// the last one, which is longer than 100 characters.
TEST(ParseArgs, StartHelpShowsValueNamesAndHelpTextsOnOneLine) {
    const std::string help = exit_of({"start", "--help"}).out;
    for (const char* text :
         {"PORT", "--server SERVER", "--server-port SERVER_PORT",
          "Local port to tunnel (where your app is running)\n",
          "Server WebSocket URL (defaults to production server)\n",
          "Server port (where the public URL will be accessible) If not set, extracted from "
          "--server URL or defaults to 8080\n"}) {
        // Prints the whole help on failure, since a wrapped or reworded line is hard to spot from
        // the missing text alone.
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
    }
}

// Whole maps are compared, so an option that is added, lost or renamed fails here, not just a
// wrong placeholder. Flags without a value map to an empty string, and positional values are keyed
// by their lowercase name, as in "port" to "PORT".
TEST(ParseArgs, EveryOptionShowsOnePlaceholderAndItsText) {
    using placeholders = std::map<std::string, std::string>;
    const placeholders top = {{"-h,--help", ""}, {"-V,--version", ""}};
    EXPECT_EQ(vexor::test::help_placeholders(exit_of({"--help"}).out), top);
    // The extra parentheses around the expected map keep the preprocessor from splitting it into
    // several macro arguments at its commas.
    EXPECT_EQ(vexor::test::help_placeholders(exit_of({"start", "--help"}).out),
              (placeholders{{"port", "PORT"},
                            {"-h,--help", ""},
                            {"--server", "SERVER"},
                            {"--server-port", "SERVER_PORT"}}));
    EXPECT_EQ(vexor::test::help_placeholders(exit_of({"help", "help"}).out),
              (placeholders{{"command", "COMMAND"}, {"-h,--help", ""}}));
    EXPECT_EQ(vexor::test::help_placeholders(exit_of({"status", "--help"}).out),
              (placeholders{{"-h,--help", ""}}));
}

// The whole text must be ASCII digits, and {} stands for a refusal. Zeros in front do not count
// towards a limit, so "00000080" is 80. 65536 must not wrap around to 0, and "99999999999" is too
// large even for 32 bits. The last row is a digit in Unicode but not in ASCII.
TEST(ParsePort, AcceptsPlainDecimalDigitsInRange) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"0", 0},         {"80", 80},          {"65535", 65535},   {"00000080", 80},
        {"65536", {}},    {"99999999999", {}}, {"", {}},           {"+5", {}},
        {"-0", {}},       {"0x1F", {}},        {"12a", {}},        {" 1", {}},
        {"1 ", {}},       {"٣", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(vexor::client::parse_port(text), expected) << '"' << text << '"';
    }
}

// persist stands for the environment variable and is passed as an argument, so the test need not
// touch the process environment. nullopt means unset, while an empty string means set but empty;
// the two give different results.
struct url_case {
    std::string server;
    std::optional<std::uint16_t> server_port;
    std::optional<std::string> persist;
    std::string expected;
};

TEST(ResolveServerUrl, FollowsServerPersistAndServerPort) {
    const std::vector<url_case> cases = {
        // Without --server-port the URL is used as given, port included.
        {"ws://localhost:7000", std::nullopt, std::nullopt, "ws://localhost:7000"},
        {vexor::client::default_server_url(), std::nullopt, std::nullopt, production_url("wss")},
        {"anything at all", std::nullopt, std::nullopt, "anything at all"},
        // --server-port replaces the port and keeps the scheme.
        {"ws://localhost:7000", 9000, std::nullopt, "ws://localhost:9000"},
        {"wss://localhost:7000/path", 9000, std::nullopt, "wss://localhost:9000"},
        {"ws://localhost", 0, std::nullopt, "ws://localhost:0"},
        // A path without a colon stays part of the host.
        {"wss://localhost/tunnel", 9000, std::nullopt, "wss://localhost/tunnel:9000"},
        // Neither ws:// nor wss://: plain ws to the production host.
        {"localhost:7000", 9000, std::nullopt, production_url("ws", ":9000")},
        {"http://localhost:7000", 9000, std::nullopt, production_url("ws", ":9000")},
        {"WSS://localhost:7000", 9000, std::nullopt, production_url("ws", ":9000")},
        {"", 9000, std::nullopt, production_url("ws", ":9000")},
        // The default server with only --server-port.
        {vexor::client::default_server_url(), 9000, std::nullopt, production_url("wss", ":9000")},
        // An empty host survives as empty.
        {"ws://", 9000, std::nullopt, "ws://:9000"},
        {"wss://:1234", 9000, std::nullopt, "wss://:9000"},
        // A bracketed IPv6 literal is cut after its "]", not at its first colon.
        {"ws://[::1]:7000", 9000, std::nullopt, "ws://[::1]:9000"},
        {"wss://[::1]", 9000, std::nullopt, "wss://[::1]:9000"},
        {"wss://[2001:db8::7]/tunnel", 9000, std::nullopt, "wss://[2001:db8::7]:9000"},
        {"ws://[fe80::1%25eth0]:7000/x", 9000, std::nullopt, "ws://[fe80::1%25eth0]:9000"},
        {"ws://[]:7000", 9000, std::nullopt, "ws://[]:9000"},
        {"ws://[::1]:7000", std::nullopt, std::nullopt, "ws://[::1]:7000"},
        // Without a "]" the first colon still ends the host; a "]" later on does not count.
        {"ws://[::1:7000", 9000, std::nullopt, "ws://[:9000"},
        {"ws://host:7000/[x]", 9000, std::nullopt, "ws://host:9000"},
        // PERSIST_SERVER_URL wins over --server, with or without --server-port.
        {"wss://localhost:1", std::nullopt, "ws://localhost:7000", "ws://localhost:7000"},
        {"wss://localhost:1", 9000, "ws://localhost:7000", "ws://localhost:9000"},
        {"wss://[::1]:1", 9000, "ws://[::2]:7000", "ws://[::2]:9000"},
        {"wss://localhost:1", std::nullopt, "", ""},
        {"wss://localhost:1", 9000, "", production_url("ws", ":9000")},
    };
    for (const auto& c : cases) {
        // "<unset>" keeps a missing persist value apart from an empty one in the failure text.
        SCOPED_TRACE(c.server + " / " + (c.persist ? *c.persist : "<unset>"));
        EXPECT_EQ(vexor::client::resolve_server_url(c.server, c.server_port, c.persist), c.expected);
    }
}

}  // namespace

// The tenants file: every key read into the policy set, [defaults] under the tenants, and every
// refusal with its line.
#include "server/tenants/policy_file.hpp"

#include "server/tenants/password_hash.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>
#include <unistd.h>

namespace vexor::server::tenants {
namespace {

// Policy texts are read under one set of bounds, a 47 MiB server body limit and derived names of
// 20 digits, and either the resulting policy_set or the list of problems is checked. read_good and
// read_bad wrap read_policy for the two outcomes, and both record a failure when the other one
// comes back. Good sets are then asked by token digest, name and peer address, which shows how
// [defaults] and a tenant's own keys combine. Problems are matched by line and by a piece of their
// text. The last test goes through load_policy_file and real files.
const file_bounds bounds{std::uint64_t{47} << 20, 20};

// Hashed once and kept, because each hash has a new salt: the tests place this very text in a file
// and later compare it with what was read.
const std::string alice_hash = hash_password("wonderland", {1, 8192});
// Sixty-four hex letters have the form of a SHA-256 digest, which is all the reader asks for, so
// no real token is needed.
const std::string hash_a(64, 'a');
const std::string hash_b(64, 'b');
const std::string hash_c(64, 'c');

// value() throws on text that is not a digest, so a slip in a test's own constant is not mistaken
// for an unknown token.
token_digest digest(const std::string& hex) { return parse_token_digest(hex).value(); }

peer_address peer(const char* text) { return to_peer_address(boost::asio::ip::make_address(text)); }

// Reports each problem as a failure of its own, with its line, and then returns null. Callers must
// therefore assert the pointer before they use it.
std::shared_ptr<const policy_set> read_good(const std::string& text) {
    auto result = read_policy(text, bounds);
    if (const auto* problems = std::get_if<std::vector<file_problem>>(&result)) {
        for (const auto& p : *problems) ADD_FAILURE() << "line " << p.line << ": " << p.text;
        return nullptr;
    }
    return std::get<std::shared_ptr<const policy_set>>(result);
}

// Gives an empty list when the text was accepted after all, so callers check the size before they
// index.
std::vector<file_problem> read_bad(const std::string& text) {
    auto result = read_policy(text, bounds);
    const auto* problems = std::get_if<std::vector<file_problem>>(&result);
    EXPECT_TRUE(problems) << text;
    return problems ? *problems : std::vector<file_problem>{};
}

TEST(PolicyFile, ReadsEveryKey) {
    // The raw string is closed and reopened around each hash, so the parentheses beside the quotes
    // are C++ delimiters and not part of the TOML. The user entry reads "alice:" followed directly
    // by the hash.
    const auto set = read_good(R"([defaults]
open = true
requests_per_second = 200
burst = 400
visitor_requests_per_second = 2.5
max_connections = 64
max_body = "8MiB"
basic_auth = ["alice:)" + alice_hash + R"("]
allow = ["192.0.2.0/24", "2001:db8::/32"]
deny = ["192.0.2.66"]

[[tenant]]
token_sha256 = ")" + hash_a + R"("
name = "myapp"
basic_auth = []
allow = ["203.0.113.0/24"]
deny = []
requests_per_second = 50
burst = 60
visitor_requests_per_second = 1
max_connections = 8
max_body = 1024

[[tenant]]
token_sha256 = ")" + std::string(64, 'B') + R"("

[revoked]
token_sha256 = [")" + hash_c + R"("]
)");
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->open);
    const tenant_policy& defaults = set->defaults;
    EXPECT_EQ(defaults.name, "");
    EXPECT_EQ(defaults.tunnel_rate, (rate_limit{200, 400}));
    // The file gives no burst for visitors; it follows from the rate. Here 2.5 a second gives 5,
    // and the tenant's own rate of 1 gives 2 further down.
    EXPECT_EQ(defaults.visitor_rate, (rate_limit{2.5, 5}));
    EXPECT_EQ(defaults.max_connections, 64u);
    EXPECT_EQ(defaults.max_body, 8u << 20);
    ASSERT_EQ(defaults.basic_auth.size(), 1u);
    EXPECT_EQ(defaults.basic_auth[0].user, "alice");
    EXPECT_EQ(defaults.basic_auth[0].hash, alice_hash);
    EXPECT_TRUE(defaults.rules.admits(peer("192.0.2.1")));
    EXPECT_TRUE(defaults.rules.admits(peer("2001:db8::1")));
    EXPECT_FALSE(defaults.rules.admits(peer("192.0.2.66")));
    EXPECT_FALSE(defaults.rules.admits(peer("198.51.100.1")));

    // A tenant's own keys, empty lists included, win over [defaults].
    const tenant_policy* own = set->policy_for(digest(hash_a));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->name, "myapp");
    EXPECT_TRUE(own->basic_auth.empty());
    EXPECT_TRUE(own->rules.admits(peer("203.0.113.1")));
    EXPECT_FALSE(own->rules.admits(peer("192.0.2.1")));
    EXPECT_EQ(own->tunnel_rate, (rate_limit{50, 60}));
    EXPECT_EQ(own->visitor_rate, (rate_limit{1, 2}));
    EXPECT_EQ(own->max_connections, 8u);
    EXPECT_EQ(own->max_body, 1024u);
    ASSERT_TRUE(set->owner_of("myapp"));
    EXPECT_EQ(*set->owner_of("myapp"), digest(hash_a));
    EXPECT_FALSE(set->owner_of("other"));

    // A tenant that sets nothing has [defaults] whole; hex is read in either case.
    const tenant_policy* plain = set->policy_for(digest(hash_b));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->tunnel_rate, defaults.tunnel_rate);
    EXPECT_EQ(plain->basic_auth.size(), 1u);
    EXPECT_EQ(plain->rules, defaults.rules);

    // Revoked: refused even while unlisted tokens are welcome; others get [defaults].
    EXPECT_EQ(set->policy_for(digest(hash_c)), nullptr);
    // Compares addresses, not contents: an unlisted token gets the very defaults object of the
    // set, not a copy, so the pointer is tied to the set's lifetime.
    EXPECT_EQ(set->policy_for(digest(std::string(64, 'd'))), &set->defaults);
}

TEST(PolicyFile, BuiltInValuesAndBursts) {
    const auto empty = read_good("");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->open);
    EXPECT_EQ(empty->policy_for(digest(hash_a)), nullptr);  // closed: unlisted tokens refused
    EXPECT_EQ(empty->defaults.tunnel_rate, rate_limit{});
    EXPECT_EQ(empty->defaults.visitor_rate, (rate_limit{0, 1}));
    EXPECT_EQ(empty->defaults.max_connections, 0u);
    // Without a max_body of its own, the policy takes the server's limit from the bounds passed to
    // the reader.
    EXPECT_EQ(empty->defaults.max_body, bounds.server_max_body);
    EXPECT_TRUE(empty->defaults.basic_auth.empty());

    // Unset everywhere, the burst is one second of the rate; set in [defaults], it is kept.
    const auto set = read_good("[defaults]\nrequests_per_second = 0.5\n"
                               "[[tenant]]\ntoken_sha256 = \"" + hash_a + "\"\n"
                               "requests_per_second = 30\n");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->defaults.tunnel_rate, (rate_limit{0.5, 1}));
    EXPECT_EQ(set->policy_for(digest(hash_a))->tunnel_rate, (rate_limit{30, 30}));
    const auto with_burst = read_good("[defaults]\nburst = 7\n"
                                      "[[tenant]]\ntoken_sha256 = \"" + hash_a + "\"\n"
                                      "requests_per_second = 30\n");
    ASSERT_TRUE(with_burst);
    EXPECT_EQ(with_burst->policy_for(digest(hash_a))->tunnel_rate, (rate_limit{30, 7}));

    // Every set read is told apart from the others.
    EXPECT_NE(read_good("")->generation, empty->generation);
}

TEST(PolicyFile, EveryProblemWithItsLine) {
    const std::string tenant = "[[tenant]]\ntoken_sha256 = \"" + hash_a + "\"\n";
    const std::tuple<std::string, std::size_t, std::string_view> cases[] = {
        {"[defaults]\nopen = 1\n", 2, "\"open\" must be true or false"},
        {"[defaults]\n\nrps = 5\n", 3, "unknown key \"rps\" in [defaults]"},
        {"colour = 1\n", 1, "unknown key \"colour\" at the top level"},
        {tenant + "open = true\n", 3, "unknown key \"open\" in [[tenant]]"},
        {"[revoked]\nnames = []\n", 2, "unknown key \"names\" in [revoked]"},
        {"defaults = 3\n", 1, "\"defaults\" must be a table"},
        {"[tenant]\ntoken_sha256 = \"" + hash_a + "\"\n", 1, "\"tenant\" must be tables"},
        {"[defaults]\nrequests_per_second = -1\n", 2, "must be a number from 0"},
        {"[defaults]\nrequests_per_second = \"5\"\n", 2, "must be a number from 0"},
        {"[defaults]\nrequests_per_second = inf\n", 2, "must be a number from 0"},
        {"[defaults]\nvisitor_requests_per_second = true\n", 2, "must be a number from 0"},
        {"[defaults]\nburst = 0\n", 2, "\"burst\" must be a whole number from 1"},
        {"[defaults]\nburst = 2.5\n", 2, "\"burst\" must be a whole number from 1"},
        {"[defaults]\nmax_connections = -1\n", 2, "\"max_connections\" must be a whole number"},
        {"[defaults]\nmax_connections = 4294967296\n", 2, "must be a whole number from 0"},
        {"[defaults]\nmax_body = \"47MB\"\n", 2, "\"max_body\" must be a byte count"},
        {"[defaults]\nmax_body = -5\n", 2, "\"max_body\" must be a byte count"},
        {"[defaults]\nmax_body = \"48MiB\"\n", 2, "more than the server's --max-body (49283072"},
        {"[defaults]\nallow = \"10.0.0.0/8\"\n", 2, "\"allow\" must be a list of strings"},
        {"[defaults]\ndeny = [\"10.0.0.0/8\", 5]\n", 2, "\"deny\" must be a list of strings"},
        {"[defaults]\nallow = [\n  \"10.0.0.0/8\",\n  \"10.0.0.1/8\",\n]\n", 4,
         "\"10.0.0.1/8\" in \"allow\" is not an address range"},
        {"[defaults]\ndeny = [\"2001:db8::/129\"]\n", 2, "is not an address range"},
        {"[defaults]\nbasic_auth = [\"alice\"]\n", 2, "\"user:<hash>\""},
        {"[defaults]\nbasic_auth = [\":" + alice_hash + "\"]\n", 2, "\"user:<hash>\""},
        {"[defaults]\nbasic_auth = [\"alice:secret\"]\n", 2, "an Argon2id hash"},
        {"[defaults]\nbasic_auth = [\"al\\tice:" + alice_hash + "\"]\n", 2, "\"user:<hash>\""},
        {"[defaults]\nbasic_auth = [\"a:" + alice_hash + "\", \"a:" + alice_hash + "\"]\n", 2,
         "user \"a\" is listed twice"},
        {"[[tenant]]\nname = \"x\"\n", 1, "[[tenant]] needs a \"token_sha256\""},
        {"[[tenant]]\ntoken_sha256 = \"" + hash_a.substr(1) + "\"\n", 2, "64 hex digits"},
        {"[[tenant]]\ntoken_sha256 = \"" + hash_a.substr(1) + "g\"\n", 2, "64 hex digits"},
        {"[[tenant]]\ntoken_sha256 = 5\n", 2, "\"token_sha256\" must be a string"},
        {tenant + tenant, 3, "the same \"token_sha256\" as the tenant at line 1"},
        {tenant + "name = \"x\"\n[[tenant]]\ntoken_sha256 = \"" + hash_b + "\"\nname = \"x\"\n", 6,
         "the name \"x\" is reserved already at line 3"},
        {tenant + "name = \"My-App\"\n", 3, "lower-case letters, digits and inner hyphens"},
        {tenant + "name = \"-app\"\n", 3, "inner hyphens"},
        {tenant + "name = \"app-\"\n", 3, "inner hyphens"},
        {tenant + "name = \"\"\n", 3, "inner hyphens"},
        {tenant + "name = \"" + std::string(64, 'x') + "\"\n", 3, "inner hyphens"},
        {tenant + "name = \"a.b\"\n", 3, "inner hyphens"},
        {tenant + "name = \"0123456789abcdef0123\"\n", 3, "must not be 20 hex digits"},
        {"[revoked]\ntoken_sha256 = \"" + hash_a + "\"\n", 2, "must be a list of hashes"},
        {"[revoked]\ntoken_sha256 = [\n\"" + hash_a + "\",\n\"xyz\"]\n", 4, "64 hex digits"},
        {"[defaults]\nopen = true\nopen = false\n", 3, "cannot redefine"},  // TOML's own rules
        {"[defaults\n", 1, ""},
    };
    for (const auto& [text, line, words] : cases) {
        const auto problems = read_bad(text);
        // One mistake must give one problem, with no follow-on complaints, and the lines below
        // index the first entry.
        ASSERT_EQ(problems.size(), 1u) << text;
        EXPECT_EQ(problems[0].line, line) << text << problems[0].text;
        EXPECT_NE(problems[0].text.find(words), std::string::npos) << text << problems[0].text;
    }
}

TEST(PolicyFile, ProblemsComeAllAtOnceInLineOrder) {
    // A tenant whose token is bad still has its other keys checked.
    const auto problems = read_bad("[[tenant]]\ntoken_sha256 = \"" + hash_a +
                                   "\"\nburst = 0\n[defaults]\nopen = \"yes\"\ncolour = 1\n"
                                   "[[tenant]]\ntoken_sha256 = \"xyz\"\nmax_connections = -1\n");
    std::vector<std::size_t> lines;
    for (const auto& problem : problems) lines.push_back(problem.line);
    EXPECT_EQ(lines, (std::vector<std::size_t>{3, 5, 6, 8, 9}));
}

TEST(PolicyFile, ANameOfHexDigitsIsRefusedAtTheDerivedLengthOnly) {
    const std::string tenant = "[[tenant]]\ntoken_sha256 = \"" + hash_a + "\"\nname = ";
    // With derived names of 20 digits, 12 and 19 hex digits are free to reserve, and so are 20
    // characters when one of them is a "g". What is refused is a name that could pass for a
    // derived one.
    EXPECT_TRUE(read_good(tenant + "\"0123456789ab\"\n"));  // 12 digits while names have 20
    EXPECT_TRUE(read_good(tenant + "\"0123456789abcdef012\"\n"));
    EXPECT_TRUE(read_good(tenant + "\"0123456789abcdef012g\"\n"));
    // The name accepted first is refused once the bounds say that derived names have 12 digits, so
    // the rule follows the bounds and not a fixed length.
    const auto legacy = read_policy(tenant + "\"0123456789ab\"\n",
                                    file_bounds{bounds.server_max_body, 12});
    EXPECT_TRUE(std::holds_alternative<std::vector<file_problem>>(legacy));
}

TEST(PolicyFile, LoadsAFileAndSaysWhenItCannot) {
    // The process id keeps test runs that share the temporary directory apart.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("policy_file_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = (dir / "tenants.toml").string();
    std::ofstream(path) << "[defaults]\nopen = true\n";
    const auto loaded = load_policy_file(path, bounds);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const policy_set>>(loaded));
    EXPECT_TRUE(std::get<std::shared_ptr<const policy_set>>(loaded)->open);

    const auto missing = load_policy_file((dir / "none.toml").string(), bounds);
    ASSERT_TRUE(std::holds_alternative<std::vector<file_problem>>(missing));
    const auto& problem = std::get<std::vector<file_problem>>(missing).at(0);
    EXPECT_EQ(problem.line, 0u);
    EXPECT_NE(problem.text.find("cannot read"), std::string::npos);
    // A directory exists but holds no text to read. It must come back as a problem, not as an
    // empty policy.
    const auto directory = load_policy_file(dir.string(), bounds);
    EXPECT_TRUE(std::holds_alternative<std::vector<file_problem>>(directory));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexor::server::tenants

// The configuration file: reading rules, exact layout, tokens, home lookup, and safe rewrites.
#include "client/config.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vexor::client::Config;

// One configuration text and what it must parse to; an empty expected means the text is refused.
struct parse_case {
    std::string name;
    std::string text;
    std::optional<Config> expected;
};

TEST(ParseConfig, AcceptsTheObjectAndArrayFormsOnly) {
    const Config plain{"tok", "ws://h"};
    const std::vector<parse_case> cases = {
        {"canonical", "{\n  \"token\": \"tok\",\n  \"server_url\": \"ws://h\"\n}", plain},
        {"reversed order", R"({"server_url":"ws://h","token":"tok"})", plain},
        {"surrounding whitespace", " \n\t{\"token\":\"tok\",\"server_url\":\"ws://h\"}\r\n ",
         plain},
        {"extra members of any type",
         R"({"a":1,"token":"tok","b":null,"server_url":"ws://h","c":{"token":2},"d":[true]})",
         plain},
        {"escaped key", R"({"tok\u0065n":"tok","server_url":"ws://h"})", plain},
        {"escapes in values", R"({"token":"t\"\\\n\u00e9","server_url":"\/x"})",
         Config{"t\"\\\n\xc3\xa9", "/x"}},
        {"empty strings", R"({"token":"","server_url":""})", Config{"", ""}},
        {"array of two strings", R"(["tok","ws://h"])", plain},
        {"array of one string", R"(["tok"])", std::nullopt},
        {"array of three strings", R"(["tok","ws://h","x"])", std::nullopt},
        {"array with a number", R"(["tok",1])", std::nullopt},
        {"token is a number", R"({"token":1,"server_url":"ws://h"})", std::nullopt},
        {"server_url is null", R"({"token":"tok","server_url":null})", std::nullopt},
        {"server_url missing", R"({"token":"tok"})", std::nullopt},
        {"token missing", R"({"server_url":"ws://h"})", std::nullopt},
        {"token twice", R"({"token":"tok","token":"tok","server_url":"ws://h"})", std::nullopt},
        {"server_url twice", R"({"token":"tok","server_url":"a","server_url":"b"})",
         std::nullopt},
        {"text after the object", R"({"token":"tok","server_url":"ws://h"} x)", std::nullopt},
        {"second value", R"({"token":"tok","server_url":"ws://h"}{})", std::nullopt},
        {"truncated", R"({"token":"tok","server_url":"ws://h")", std::nullopt},
        {"empty", "", std::nullopt},
        {"only whitespace", " \n", std::nullopt},
        {"a string", R"("tok")", std::nullopt},
        {"null", "null", std::nullopt},
        {"invalid UTF-8", "{\"token\":\"\xff\",\"server_url\":\"ws://h\"}", std::nullopt},
        {"invalid UTF-8 in an ignored member", "{\"token\":\"t\",\"server_url\":\"u\",\"x\":\"\xc3\"}",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vexor::client::parse_config(c.text), c.expected);
    }
}

TEST(SerializeConfig, WritesTheExactLayout) {
    EXPECT_EQ(vexor::client::serialize_config({"0b0e6c9e-5d1f-4f6e-9d0a-2b8c5e7f1a3d", "wss://x:9000"}),
              "{\n  \"token\": \"0b0e6c9e-5d1f-4f6e-9d0a-2b8c5e7f1a3d\",\n"
              "  \"server_url\": \"wss://x:9000\"\n}");
    // Quotation marks, backslashes and controls are escaped; other characters go out as UTF-8.
    EXPECT_EQ(vexor::client::serialize_config({"a\"b\\c\n\x01", "ws://t\xc3\xbcnnel/\x7f"}),
              "{\n  \"token\": \"a\\\"b\\\\c\\n\\u0001\",\n"
              "  \"server_url\": \"ws://t\xc3\xbcnnel/\x7f\"\n}");
}

// Each escape the writer produces has to be undone by the parser, so quotation marks, a backslash,
// a tab and 0x1f are included, and empty strings have to survive too.
TEST(SerializeConfig, ReadsBackWhatItWrites) {
    for (const Config& config : {Config{"", ""}, Config{"tok", "ws://h"},
                                 Config{"\"\\\t\x1f", "wss://\xe2\x82\xac:1/p?q=\"1\""}}) {
        EXPECT_EQ(vexor::client::parse_config(vexor::client::serialize_config(config)), config);
    }
}

// The four forms are 32 bare digits, groups of 8-4-4-4-12, the grouped form in braces, and the
// grouped form after "urn:uuid:". Length alone does not decide: both rows with a misplaced hyphen
// have the correct 36 characters. Letter case is free in the digits but not in the prefix.
TEST(IsValidToken, AcceptsTheFourUuidFormsInEitherCase) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"67e5504410b1426f9247bb680e5fe0c8", true},
        {"67E5504410B1426F9247BB680E5FE0C8", true},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        {"67e55044-10B1-426f-9247-Bb680e5fe0c8", true},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},  // any version and variant
        {"", false},
        {"not-a-uuid", false},
        {"67e5504410b1426f9247bb680e5fe0c", false},                  // 31 digits
        {"67e5504410b1426f9247bb680e5fe0c8a", false},                // 33 digits
        {"67e5504410b1426f9247bb680e5fe0cg", false},                 // not hex
        {"67e55044-10b1-426f-9247-bb680e5fe0c", false},              // short last group
        {"67e55044-10b1-426f-9247bb680e5fe0c8a", false},             // hyphen misplaced
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", false},             // hyphen misplaced
        {"67e55044-10b1-426f-9247-bb680e5fe0g8", false},             // not hex
        {"67e55044_10b1_426f_9247_bb680e5fe0c8", false},             // wrong separator
        {" 67e55044-10b1-426f-9247-bb680e5fe0c8", false},            // padding
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", false},            // unclosed brace
        {"67e55044-10b1-426f-9247-bb680e5fe0c8}", false},            // no opening brace
        {"(67e55044-10b1-426f-9247-bb680e5fe0c8)", false},           // wrong brackets
        {"{67e5504410b1426f9247bb680e5fe0c8}", false},               // braced without hyphens
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", false},    // prefix is lowercase only
        {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", false},        // urn without hyphens
        {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", false},  // urn and braces
    };
    for (const auto& [token, valid] : cases) {
        EXPECT_EQ(vexor::client::is_valid_token(token), valid) << '"' << token << '"';
    }
}

TEST(NewToken, IsAFreshLowercaseVersionFourUuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string token = vexor::client::new_token();
        // Fatal because the checks below index up to position 23 and beyond.
        ASSERT_EQ(token.size(), 36u) << token;
        for (std::size_t at = 0; at < token.size(); ++at) {
            // The hyphens follow groups of 8, 4, 4 and 4 digits: 8, then 8 + 1 + 4 = 13, then 18
            // and 23.
            if (at == 8 || at == 13 || at == 18 || at == 23) {
                EXPECT_EQ(token[at], '-') << token;
            } else {
                EXPECT_NE(std::string_view("0123456789abcdef").find(token[at]),
                          std::string_view::npos)
                    << token;
            }
        }
        // Position 14 is the first digit of the third group, which holds the UUID version.
        EXPECT_EQ(token[14], '4') << token;
        // Position 19 opens the fourth group. Its top two bits are the variant, binary 10, which
        // leaves the digits 8, 9, a and b.
        EXPECT_NE(std::string_view("89ab").find(token[19]), std::string_view::npos) << token;
        EXPECT_TRUE(vexor::client::is_valid_token(token));
        seen.insert(token);
    }
    // The set drops duplicates, so a size of 64 means that no token came twice.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(FindHomeDirectory, PrefersANonEmptyHomeThenTheUserDatabase) {
    using db = std::function<std::optional<std::string>()>;
    const db from_db = [] { return std::optional<std::string>("/home/db"); };
    const db empty_db = [] { return std::optional<std::string>(""); };
    const db no_entry = [] { return std::optional<std::string>(); };
    // Fails the test merely by being called, which proves that the database lookup is skipped when
    // HOME is usable, not just that its answer is ignored.
    const db must_not_ask = [] {
        ADD_FAILURE() << "user database consulted although HOME is set";
        return std::optional<std::string>();
    };
    struct home_case {
        std::optional<std::string> home;
        db database;
        std::optional<fs::path> expected;
    };
    // An empty HOME counts as unset, and an empty directory from the database counts as no entry;
    // neither may come back as an empty path.
    const std::vector<home_case> cases = {
        {"/home/env", must_not_ask, fs::path("/home/env")},
        {"", from_db, fs::path("/home/db")},
        {std::nullopt, from_db, fs::path("/home/db")},
        {"", empty_db, std::nullopt},
        {std::nullopt, no_entry, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home ? "HOME=" + *c.home : "HOME unset");
        EXPECT_EQ(vexor::client::find_home_directory(c.home, c.database), c.expected);
    }
}

// A fresh directory for one test, removed afterwards.
class ConfigFile : public testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so it needs a writable string, and dir_ is taken
    // from that string afterwards. Just the top directory is created here: "home" and ".vexor" are
    // left for the code under test or for the test itself.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vexor-config-test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ / "home" / ".vexor" / "config.json";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A file that cannot be opened reads as an empty string, so a comparison with non-empty text
    // also shows that the file exists.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Creates missing parent directories first. The stream is a temporary, so the file is closed
    // by the end of the statement and its text can be read on the next line.
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Drops the file type and keeps the permission, set-id and sticky bits, so a result of 0600
    // rules those special bits out too.
    static unsigned mode_of(const fs::path& path) {
        struct stat info{};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }
    // Everything in the config directory: a leftover temporary file would show here.
    std::vector<std::string> entries() const {
        // The order of directory entries is unspecified. That does no harm while callers expect a
        // single name; with several, the result would need sorting.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_.parent_path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // The top of the test's tree, removed whole by TearDown; files a test creates belong below it.
    fs::path dir_;
    fs::path path_;
};

TEST_F(ConfigFile, WriteCreatesDirectoriesAndAPrivateFile) {
    const mode_t old_mask = ::umask(0277);  // would strip the owner's write bit from a plain open
    // The result is kept instead of checked at once, because the mask applies to the whole process
    // and has to be restored before a failing ASSERT can leave the test.
    const auto ec = vexor::client::write_config_file(path_, {"tok", "ws://h"});
    ::umask(old_mask);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(read(path_), vexor::client::serialize_config({"tok", "ws://h"}));
    // Under the mask 0277, a plain open with mode 0600 would give 0400, so the writer has to set
    // the mode explicitly to pass.
    EXPECT_EQ(mode_of(path_), 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
    EXPECT_EQ(vexor::client::read_config_file(path_), (Config{"tok", "ws://h"}));
}

TEST_F(ConfigFile, RewriteReplacesContentAndTightensAWiderFile) {
    // Makes the old file far longer than the new one, so that overwriting in place without
    // truncation would leave a visible tail.
    std::string wide(500, ' ');
    wide += R"({"token":"old","server_url":"old"})";
    write(path_, wide);
    fs::permissions(path_, fs::perms(0644));
    // An error code converts to true on failure, so ASSERT_FALSE means that the write succeeded.
    ASSERT_FALSE(vexor::client::write_config_file(path_, {"new", "ws://new"}));
    EXPECT_EQ(read(path_), vexor::client::serialize_config({"new", "ws://new"}));
    EXPECT_EQ(mode_of(path_), 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

// Lowers the file size limit for this process so that writes past `bytes` fail with EFBIG.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit
        // returns an error that the code under test can handle.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lowered = old_;
        // Lowers just the soft limit. A process without privileges may raise it again up to the
        // unchanged hard limit, which the destructor relies on.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // The limit goes back first, so the signal is still ignored for as long as the low limit
    // applies.
    ~file_size_limit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    // The limits as they were before, hard and soft, for the destructor to put back.
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(ConfigFile, FailedWriteKeepsThePreviousFileWhole) {
    const std::string previous = vexor::client::serialize_config({"keep-me", "ws://old"});
    write(path_, previous);
    boost::system::error_code ec;
    {
        // The limit is the old file's size, 52 bytes, while the new text takes 245 because of its
        // 200-character token, so the write must fail partway. The inner block ends the limit
        // before the checks run, so they are not bound by it.
        file_size_limit limit(previous.size());
        ec = vexor::client::write_config_file(path_, {std::string(200, 'x'), "ws://new"});
    }
    EXPECT_EQ(ec, boost::system::errc::file_too_large) << ec.message();
    EXPECT_EQ(read(path_), previous);
    // The failed attempt must also clean up after itself: a partly written temporary file would
    // appear as a second name.
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, WriteFailsWhenSomethingIsInTheWay) {
    // .vexor is a regular file.
    write(dir_ / "home" / ".vexor", "not a directory");
    // True means that an error was reported; the file in the way must then be unchanged.
    EXPECT_TRUE(vexor::client::write_config_file(path_, {"tok", "ws://h"}));
    EXPECT_EQ(read(dir_ / "home" / ".vexor"), "not a directory");

    // config.json is a directory.
    const fs::path other = dir_ / "other" / ".vexor" / "config.json";
    fs::create_directories(other);
    EXPECT_TRUE(vexor::client::write_config_file(other, {"tok", "ws://h"}));
    EXPECT_TRUE(fs::is_directory(other));
    // Counts by hand because entries() looks beside path_, not here. The one entry is the
    // directory itself, so no temporary file was left next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(other.parent_path()), {}), 1);
}

// The steps reuse one path, so their order matters: each sets up the next state of it, and the
// directory has to go before a file can take its name.
TEST_F(ConfigFile, ReadYieldsNothingForMissingUnreadableOrMalformedFiles) {
    EXPECT_EQ(vexor::client::read_config_file(path_), std::nullopt);  // nothing there
    fs::create_directories(path_);
    EXPECT_EQ(vexor::client::read_config_file(path_), std::nullopt);  // a directory
    fs::remove(path_);
    write(path_, "");
    EXPECT_EQ(vexor::client::read_config_file(path_), std::nullopt);  // empty
    write(path_, "[\"tok\",\"ws://h\"]");
    // The same path now yields a configuration, which shows that the empty results before it came
    // from what was there and not from the path.
    EXPECT_EQ(vexor::client::read_config_file(path_), (Config{"tok", "ws://h"}));
    write(dir_ / "file", "x");
    EXPECT_EQ(vexor::client::read_config_file(dir_ / "file" / "config.json"), std::nullopt);  // ENOTDIR
}

// Reads `path` on a thread of its own; a read still blocked after the time-out fails the test.
// `unblock` then frees it, so that a failing run ends instead of hanging.
std::optional<Config> read_within(const fs::path& path, const std::function<void()>& unblock) {
    // The async policy is needed: a deferred task would not start until get(), on this thread, and
    // the time-out could not protect against a blocked read.
    auto reading = std::async(std::launch::async, [&] { return vexor::client::read_config_file(path); });
    if (reading.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        ADD_FAILURE() << "reading " << path << " blocked";
        unblock();
    }
    // Waits for the thread to finish, so a read that is still blocked depends on unblock having
    // freed it.
    return reading.get();
}

TEST_F(ConfigFile, ReadYieldsNothingAtOnceForAnythingButARegularFile) {
    fs::create_directories(path_.parent_path());
    // A FIFO with a writer that sent a valid configuration: it still reads as nothing.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    const std::string text = vexor::client::serialize_config({"tok", "ws://h"});
    int writer = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);  // RDWR: opens without a reader
    ASSERT_GE(writer, 0);
    // The text now sits in the pipe's buffer, so a reader that merely opened the path would
    // receive a valid configuration. An empty result therefore shows that the kind of file was
    // what decided.
    ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Closing the last writer gives a blocked reader its end of file. The exchange leaves -1
    // behind, so the close after the check does not close the same descriptor twice.
    const auto close_writer = [&writer] { ::close(std::exchange(writer, -1)); };
    EXPECT_EQ(read_within(path_, close_writer), std::nullopt);
    if (writer >= 0) ::close(writer);
    fs::remove(path_);

    // A FIFO that nobody writes to.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    // A non-blocking open for writing succeeds only while a reader has the FIFO open. Opening and
    // closing it then ends that read; with no reader the open fails and nothing needs closing.
    const auto open_and_close_a_writer = [this] {
        if (const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
            ::close(fd);
    };
    EXPECT_EQ(read_within(path_, open_and_close_a_writer), std::nullopt);
    fs::remove(path_);

    // A listening Unix socket.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, to leave room for the terminating zero that strcpy writes. A very long
    // temporary directory would stop the test here.
    ASSERT_LT(path_.native().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, path_.c_str());
    // Binding is what creates the socket's entry at path_.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(read_within(path_, [] {}), std::nullopt);
    ::close(listener);
    // Closing a Unix socket does not remove its file, and the symbolic link below needs the name
    // free.
    fs::remove(path_);

    // A character device behind a symbolic link.
    fs::create_symlink("/dev/null", path_);
    // Reading the null device ends at once, so there is no writer to supply and the unblock
    // function stays empty.
    EXPECT_EQ(read_within(path_, [] {}), std::nullopt);
}

}  // namespace

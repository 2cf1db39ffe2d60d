// The configuration file: where it lives, its exact text, how it is read and replaced, and the
// token it holds.
#include "client/config.hpp"

#include "common/console.hpp"
#include "common/regular_file.hpp"
#include "protocol/error_category.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/token.hpp"

#include <simdjson.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace vexor::client {
namespace {

namespace fs = std::filesystem;

// Keeps one token and its server URL as JSON under the home directory and supplies the token for a
// session. resolve_token ties the parts together: load_config locates and parses the file, and if
// that yields no valid token, new_token makes one and save_config writes it out through a
// temporary file. A missing home directory is an error, while a file that cannot be read or parsed
// counts as no configuration.
const char* describe(config_error e) noexcept {
    switch (e) {
        case config_error::no_home_directory: return "Failed to get home directory";
    }
    return "unknown configuration error";
}

// Call it directly after the failing call, before anything else can overwrite errno.
boost::system::error_code last_error() {
    return {errno, boost::system::system_category()};
}

// The home directory recorded for the real user id; nothing without an entry.
std::optional<std::string> passwd_home() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion, hence the fallback size.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit, so the lookup is repeated with twice the space.
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A lookup that finds no entry still returns 0 and shows it only by leaving found null.
        if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
        // pw_dir points into buffer, so the text is copied before buffer goes away.
        return std::string(entry.pw_dir);
    }
}

// A write may take only part of the text; the loop drops what was taken and continues with the
// rest, and a call interrupted by a signal is repeated.
boost::system::error_code write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes `text` to a fresh 0600 file beside `path`, then renames it over `path`: the old file
// stays whole until the new one is complete on disk.
boost::system::error_code replace_file(const fs::path& path, std::string_view text) {
    std::string name = ".";
    name += path.filename().native();
    name += ".XXXXXX";
    // The temporary file shares the target's directory because rename cannot cross file systems.
    // For config.json the pattern is ".config.json.XXXXXX"; mkostemp replaces the X's in place, so
    // temp then holds the real name for rename and unlink.
    std::string temp = (path.parent_path() / name).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return last_error();

    boost::system::error_code ec;
    // mkostemp asks for 0600, which the umask may narrow further.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) ec = last_error();
    // From here each step runs only while ec is clear, so the first error is the one returned.
    if (!ec) ec = write_all(fd, text);
    // Has to precede the rename; otherwise a crash could leave the final name on incomplete
    // contents.
    if (!ec && ::fsync(fd) != 0) ec = last_error();
    // Closes even after an error, so the descriptor does not leak, but keeps an earlier error.
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (!ec && ::rename(temp.c_str(), path.c_str()) != 0) ec = last_error();
    if (ec) {
        ::unlink(temp.c_str());
        return ec;
    }

    // Makes the rename itself durable. The new file is in place either way, so a directory that
    // cannot be synced (some file systems refuse) does not fail the save.
    if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

const boost::system::error_category& config_category() noexcept {
    static const enum_category<config_error> instance("vexor.config", describe);
    return instance;
}

boost::system::error_code make_error_code(config_error e) noexcept {
    return {static_cast<int>(e), config_category()};
}

// The user database is passed as a function so that it is consulted only when HOME is unset or
// empty.
std::optional<fs::path> find_home_directory(
    const std::optional<std::string>& home_env,
    const std::function<std::optional<std::string>()>& user_database_home) {
    if (home_env && !home_env->empty()) return fs::path(*home_env);
    if (auto home = user_database_home(); home && !home->empty()) return fs::path(*home);
    return std::nullopt;
}

std::optional<fs::path> home_directory() {
    std::optional<std::string> home_env;
    if (const char* value = std::getenv("HOME")) home_env.emplace(value);
    return find_home_directory(home_env, passwd_home);
}

boost::system::result<fs::path> config_path() {
    auto home = home_directory();
    if (!home) return make_error_code(config_error::no_home_directory);
    return *home / ".vexor" / "config.json";
}

std::string serialize_config(const Config& config) {
    std::string text;
    // The fixed text takes 13 + 18 + 2 = 33 characters, which the 40 covers.
    text.reserve(40 + protocol::json_string_size(config.token) +
                 protocol::json_string_size(config.server_url));
    text.append("{\n  \"token\": ");
    protocol::append_json_string(text, config.token);
    text.append(",\n  \"server_url\": ");
    protocol::append_json_string(text, config.server_url);
    text.append("\n}");
    return text;
}

// Accepts two shapes: an object with both keys, or an array of exactly two strings, token first,
// such as ["T", "U"].
std::optional<Config> parse_config(std::string_view text) {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    simdjson::dom::element root;
    // The DOM parser checks UTF-8 and refuses anything but whitespace after the value.
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) return std::nullopt;

    if (simdjson::dom::array array; root.get_array().get(array) == simdjson::SUCCESS) {
        if (array.size() != 2) return std::nullopt;
        std::string_view token;
        std::string_view server_url;
        if (array.at(0).get_string().get(token) != simdjson::SUCCESS ||
            array.at(1).get_string().get(server_url) != simdjson::SUCCESS) {
            return std::nullopt;
        }
        // The views point into memory the parser owns, so the strings are copied before it is
        // destroyed.
        return Config{std::string(token), std::string(server_url)};
    }

    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    std::optional<std::string_view> token;
    std::optional<std::string_view> server_url;
    for (const auto field : object) {
        std::optional<std::string_view>* slot = field.key == "token"        ? &token
                                                : field.key == "server_url" ? &server_url
                                                                            : nullptr;
        // Unknown keys are ignored, whatever their values.
        if (slot == nullptr) continue;
        std::string_view value;
        // A slot already filled means a repeated key; that, like a value that is not a string,
        // rejects the whole text.
        if (*slot || field.value.get_string().get(value) != simdjson::SUCCESS) {
            return std::nullopt;
        }
        *slot = value;
    }
    if (!token || !server_url) return std::nullopt;
    return Config{std::string(*token), std::string(*server_url)};
}

// Only the verdict is used: the canonical form is discarded, so resolve_token returns the token as
// it was stored.
bool is_valid_token(std::string_view token) {
    return protocol::canonical_token(token).has_value();
}

std::string new_token() {
    std::array<std::uint8_t, 16> bytes;
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may deliver fewer bytes than asked, so the loop resumes at the first unfilled
        // one. Failure throws, unlike the error codes returned elsewhere here.
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::system_category(), "getrandom");
        filled += static_cast<std::size_t>(n);
    }
    // Only the high bits are forced: 0xff becomes 0x4f here and 0xbf in byte 8, leaving 122 random
    // bits.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant

    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
        // dashes, the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) token.push_back('-');
        token.push_back(digits[bytes[i] >> 4]);
        token.push_back(digits[bytes[i] & 0x0f]);
    }
    return token;
}

std::optional<Config> read_config_file(const fs::path& path) {
    // Anything but a regular file (a FIFO, a directory, a device) reads as nothing, at once.
    auto text = read_regular_file(path.string());
    if (!text) return std::nullopt;
    return parse_config(*text);
}

boost::system::error_code write_config_file(const fs::path& path, const Config& config) {
    std::error_code created;
    // A directory that already exists is not an error.
    fs::create_directories(path.parent_path(), created);
    if (created) return {created.value(), boost::system::system_category()};
    return replace_file(path, serialize_config(config));
}

// The result has two layers: an error means no home directory, an empty optional means no usable
// file.
boost::system::result<std::optional<Config>> load_config() {
    auto path = config_path();
    if (!path) return path.error();
    return read_config_file(*path);
}

boost::system::result<void> save_config(const Config& config) {
    auto path = config_path();
    if (!path) return path.error();
    if (auto ec = write_config_file(*path, config)) return ec;
    return {};
}

boost::system::result<std::string> resolve_token(const std::string& server_url) {
    auto loaded = load_config();
    if (!loaded) return loaded.error();
    // A valid stored token is returned whatever server URL the file holds; server_url is used only
    // when a new token is saved.
    if (*loaded && is_valid_token((*loaded)->token)) {
        const std::string& token = (*loaded)->token;
        print_out("📋 Using stored token: " + token.substr(0, 8) + "...");
        return token;
    }
    if (*loaded) print_out("⚠️  Stored token is invalid, generating new token...");
    std::string token = new_token();
    // A token that could not be saved is not returned, so the caller gets the error instead.
    if (auto saved = save_config(Config{token, server_url}); !saved) return saved.error();
    return token;
}

}  // namespace vexor::client

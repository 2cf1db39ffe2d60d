// The configuration file ~/.vexor/config.json: the client's token and the server URL it was made
// for, and the token step of `start`.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vexor::client {

/// The stored configuration.
struct Config {
    std::string token;
    std::string server_url;

    bool operator==(const Config&) const = default;
};

/// Errors of the configuration layer besides the operating system's own.
enum class config_error {
    no_home_directory = 1,  // neither HOME nor the user database names a home directory
};

/// The category of config_error.
const boost::system::error_category& config_category() noexcept;

/// Wraps `e` as an error_code of the config category.
boost::system::error_code make_error_code(config_error e) noexcept;

/// The home directory: `home_env` when set and non-empty, else what `user_database_home` returns
/// when non-empty, else nothing.
std::optional<std::filesystem::path> find_home_directory(
    const std::optional<std::string>& home_env,
    const std::function<std::optional<std::string>()>& user_database_home);

/// find_home_directory with HOME and the passwd entry of the real user id.
std::optional<std::filesystem::path> home_directory();

/// home/.vexor/config.json, or config_error::no_home_directory.
boost::system::result<std::filesystem::path> config_path();

/// The file's text: "{", the token line, the server_url line, "}" with no final newline.
std::string serialize_config(const Config& config);

/// Reads one JSON value: an object with string members `token` and `server_url` exactly once each
/// (other members ignored), or an array of exactly two strings. Nothing for anything else.
std::optional<Config> parse_config(std::string_view text);

/// True for a UUID as 32 hex digits, hyphenated 8-4-4-4-12, braced, or behind "urn:uuid:".
bool is_valid_token(std::string_view token);

/// A fresh version-4 UUID from the kernel's random source, lowercase hyphenated.
std::string new_token();

/// The config at `path`; nothing, without blocking, when it is missing, unreadable, not a regular
/// file (a FIFO, a socket, a device, a directory) or malformed.
std::optional<Config> read_config_file(const std::filesystem::path& path);

/// Replaces the file at `path` atomically with mode 0600, creating its directories. On failure
/// the previous file is untouched and no temporary file is left behind.
boost::system::error_code write_config_file(const std::filesystem::path& path,
                                            const Config& config);

/// The stored configuration, or nothing; fails only with config_error::no_home_directory.
boost::system::result<std::optional<Config>> load_config();

/// Stores `config` in the configuration file.
boost::system::result<void> save_config(const Config& config);

/// The token for this run: a valid stored one as it is, else a new one stored with `server_url`.
/// Prints the "Using stored token" or "Stored token is invalid" line.
boost::system::result<std::string> resolve_token(const std::string& server_url);

}  // namespace vexor::client

template <>
struct boost::system::is_error_code_enum<vexor::client::config_error> : std::true_type {};

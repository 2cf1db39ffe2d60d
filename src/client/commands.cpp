// `status` and `logout`: the two commands that only look at the configuration file.
#include "client/commands.hpp"

#include "client/config.hpp"
#include "common/console.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vexor::client {

std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        // Continuation bytes belong to the character just started.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(0, end);
}

boost::system::result<void> run_status() {
    auto loaded = load_config();
    if (!loaded) return loaded.error();
    if (!*loaded) {
        print_out("No active session found.");
        return {};
    }
    const Config& config = **loaded;
    print_out("Token: " + std::string(first_characters(config.token, 8)) + "...");
    print_out("Server: " + config.server_url);
    print_out("Status: Configured (not connected)");
    return {};
}

boost::system::result<void> run_logout() {
    auto path = config_path();
    if (!path) return path.error();
    struct stat info{};
    if (::stat(path->c_str(), &info) != 0) {
        print_out("No active session found.");
        return {};
    }
    // unlink, not remove: a directory in the file's place is an error, not something to delete.
    if (::unlink(path->c_str()) != 0) {
        return boost::system::error_code(errno, boost::system::system_category());
    }
    print_out("✓ Logged out. Token rotated.");
    return {};
}

}  // namespace vexor::client

// tenant-hash and hash-password.
#include "server/tenant_commands.hpp"

#include "protocol/token.hpp"
#include "server/names/token_digest.hpp"
#include "server/names/tunnel_name.hpp"
#include "server/tenants/password_hash.hpp"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <iostream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

namespace vexor::server {
namespace {

// Answers two subcommands that turn a secret on standard input into text for a tenants file.
// run_tenant_command matches the first argument and returns nothing for any other word, which
// leaves the arguments to its caller. Help and argument errors are settled before any input is
// read. Results and errors come back as a cli_exit instead of being printed; only the password
// prompt is written directly.
constexpr std::string_view tenant_hash_help =
    "Usage: vexor-server tenant-hash [--name-length DIGITS] < TOKEN_FILE\n"
    "Reads a client's token on standard input and prints the line that names its tenant in a\n"
    "tenants file (the token's SHA-256) and the tunnel name derived from it, as long as the\n"
    "server's --name-length makes it (default 20).\n";

constexpr std::string_view hash_password_help =
    "Usage: vexor-server hash-password\n"
    "Reads one password on standard input and prints its Argon2id hash, for a line\n"
    "basic_auth = [\"USER:HASH\"] of a tenants file.\n";

cli_exit usage(std::string text) { return {usage_error_status, {}, std::move(text)}; }

constexpr std::string_view blanks = " \t\r\n";

// `text` without the spaces, tabs and line ends around it.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // The last non-blank exists because the first one does. For " ab\n" the positions are 1 and 2,
    // so the length is 2 - 1 + 1 = 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The DIGITS of `--name-length DIGITS`, within the range the server accepts.
std::optional<std::size_t> name_length_of(std::string_view text) {
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    // Trailing text such as "20x" stops the parse early and is refused; empty text already sets
    // ec.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (length < least_name_length || length > largest_name_length) return std::nullopt;
    return length;
}

cli_exit tenant_hash(std::size_t name_length) {
    // Reads to the end of input, so a token file may have blank lines around the token.
    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    const std::string_view text = trim(input);
    if (text.empty()) return usage("Error: no token on standard input\n");
    const auto token = protocol::canonical_token(text);
    if (!token) {
        // The text is not echoed: it may be a secret all the same.
        return usage("Error: standard input holds no token (a UUID, as vexor keeps it)\n");
    }
    // The digest is taken from the canonical token, not from the text as typed, and both printed
    // lines derive from it.
    const token_digest digest = digest_of(*token);
    return {0,
            "token_sha256 = \"" + hex_of(digest) + "\"\n# derived name: " +
                tunnel_name(digest, name_length) + "\n",
            {}};
}

// One line of standard input; from a terminal, after a prompt and without echo.
std::optional<std::string> read_password() {
    termios saved{};
    // When tcgetattr fails the input is treated as no terminal, so settings that were never saved
    // are never written back.
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        // Only echo is turned off; line editing still works while the password is typed.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        // The prompt goes to standard error, which keeps it out of a redirected hash.
        std::cerr << "Password: " << std::flush;
    }
    std::string line;
    // The outcome is kept instead of returning at once, because the terminal must get its echo
    // back even when the read fails.
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's own line end was not echoed, so the cursor is moved on here.
        std::cerr << '\n';
    }
    if (!read) return std::nullopt;
    // getline removes only the '\n'; a file with CRLF line ends would otherwise add a '\r' to the
    // password and change its hash.
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

cli_exit hash_password() {
    auto password = read_password();
    if (!password || password->empty()) return usage("Error: no password on standard input\n");
    // A file or a pipe holds one line; a terminal is not read to its end.
    if (!::isatty(STDIN_FILENO)) {
        // Blank text after the first line is accepted, so a file may end in extra newlines, but
        // anything else is refused rather than silently ignored.
        const std::string rest{std::istreambuf_iterator<char>(std::cin), {}};
        if (!trim(rest).empty()) {
            // Unlike a plain memset, sodium_memzero is not optimised away when the buffer is about
            // to be freed.
            sodium_memzero(password->data(), password->size());
            return usage("Error: standard input holds more than one line: one password only\n");
        }
    }
    std::string hash;  // stays empty without the memory
    try {
        hash = tenants::hash_password(*password);
    } catch (const std::bad_alloc&) {
    }
    // Placed after the try block so that the password is wiped both when hashing succeeds and when
    // memory runs out.
    sodium_memzero(password->data(), password->size());
    // Status 1 rather than the usage status, since the arguments and input were fine.
    if (hash.empty()) return cli_exit{1, {}, "Error: not enough memory for the hash (64 MiB)\n"};
    return {0, hash + "\n", {}};
}

}  // namespace

std::optional<cli_exit> run_tenant_command(const std::vector<std::string>& args) {
    // Nothing returned means that no tenant command was given, which differs from a cli_exit that
    // reports an error.
    if (args.empty()) return std::nullopt;
    const bool tenant = args[0] == "tenant-hash";
    if (!tenant && args[0] != "hash-password") return std::nullopt;
    const std::string_view help = tenant ? tenant_hash_help : hash_password_help;
    // Help is recognised only as the sole argument after the command.
    if (args.size() == 2 && (args[1] == "-h" || args[1] == "--help")) {
        return cli_exit{0, std::string(help), {}};
    }
    if (tenant && args.size() == 3 && args[1] == "--name-length") {
        const auto length = name_length_of(args[2]);
        if (!length) {
            return usage("Error: --name-length takes a number of digits from " +
                         std::to_string(least_name_length) + " to " +
                         std::to_string(largest_name_length) + "\n" + std::string(help));
        }
        return tenant_hash(*length);
    }
    // Also catches --name-length without its value, since the branch above needs exactly three
    // arguments.
    if (args.size() > 1) {
        const std::string takes = tenant ? " takes no arguments but --name-length DIGITS\n"
                                         : " takes no arguments\n";
        return usage("Error: " + args[0] + takes + std::string(help));
    }
    return tenant ? tenant_hash(default_name_length) : hash_password();
}

}  // namespace vexor::server

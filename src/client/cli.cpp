// The command line, parsed with CLI11, and the server URL resolution of `start`.
#include "client/cli.hpp"

#include <CLI/CLI.hpp>
#include <simdjson.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vexor::client {
namespace {

// Rejects what parse_port rejects, with the parser's usual wording around it.
CLI::Validator port_validator() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // CLI11 takes an empty result as acceptance and any other text as the error message.
            if (parse_port(value)) return {};
            return "Value " + value + " is not a port: expected a decimal number from 0 to 65535";
        },
        "", "PORT");
}

CLI::Validator utf8_validator() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            if (simdjson::validate_utf8(value)) return {};
            return "Value is not valid UTF-8";
        },
        "", "UTF8");
}

// Wraps a message in a CLI11 error so that a mistake found after parsing leaves through the same
// to_cli_exit path as one the parser throws.
cli_exit usage_error(const CLI::App& app, const std::string& message) {
    return to_cli_exit(app, CLI::ValidationError(message));
}

// The program's own help, even after a command was selected (App::help would show that one's).
std::string top_level_help(const CLI::App& app) {
    return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

}  // namespace

// The literals are joined at compile time, so the returned view refers to static storage and never
// dangles.
std::string_view version_line() { return "vexor " VEXOR_VERSION; }

std::string_view production_host() { return VEXOR_PRODUCTION_HOST; }

std::string default_server_url() { return "wss://" + std::string(production_host()); }

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // from_chars alone would accept a valid prefix; the whole text must be digits.
    if (text.empty() || !std::all_of(text.begin(), text.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint16_t value = 0;
    // With only digits left, overflow is what can still fail: "65535" fits, "65536" is out of
    // range and gives nothing. Leading zeros pass, so "0080" gives 80.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The options are bound to the local strings below and filled during app.parse, so those must
// outlive that call. Ports stay text until a command is chosen, then go through parse_port, the
// same function their validators use.
std::variant<Args, cli_exit> parse_args(const std::vector<std::string>& args) {
    CLI::App app("Localhost tunnel tool - Share your localhost with the world", "vexor");
    use_plain_help(app);
    app.set_version_flag("-V,--version", std::string(version_line()));
    // Exactly one subcommand, which the chain of parsed() checks at the end relies on.
    app.require_subcommand(1);

    std::string port_text;
    // The initial value doubles as the default: CLI11 leaves it alone when --server is absent.
    std::string server = default_server_url();
    std::string server_port_text;

    CLI::App* start = app.add_subcommand("start", "Start a tunnel");
    start->add_option("port", port_text, "Local port to tunnel (where your app is running)")
        ->required()
        ->type_name("PORT")
        ->check(port_validator());
    start->add_option("--server", server, "Server WebSocket URL (defaults to production server)")
        ->type_name("SERVER")
        ->check(utf8_validator());
    // The pointer is kept so that count() can later tell an absent option from a given one.
    CLI::Option* server_port_option =
        start
            ->add_option("--server-port", server_port_text,
                         "Server port (where the public URL will be accessible) If not set, "
                         "extracted from --server URL or defaults to 8080")
            ->type_name("SERVER_PORT")
            ->check(port_validator());
    CLI::App* status = app.add_subcommand("status", "Show tunnel status");
    CLI::App* logout = app.add_subcommand("logout", "Logout and rotate token");
    CLI::App* version = app.add_subcommand("version", "Show version");

    std::string help_topic;
    CLI::App* help = app.add_subcommand("help", "Show the help of a command");
    help->add_option("command", help_topic, "The command whose help to show")->type_name("COMMAND");

    // Has to come before app.parse, which would report the missing subcommand as an error instead
    // of showing the whole help.
    if (args.empty()) {
        // Started bare, the program shows what it can do, but as a usage error.
        return cli_exit{usage_error_status, {}, top_level_help(app)};
    }

    try {
        // This overload of parse consumes its vector from the back, so the arguments go in
        // reversed: "start 3000" is passed as {"3000", "start"}.
        app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
    } catch (const CLI::ParseError& error) {
        // Not only mistakes arrive here: CLI11 also signals --version by throwing a ParseError
        // subclass.
        return to_cli_exit(app, error);
    }

    if (help->parsed()) {
        if (help_topic.empty()) return cli_exit{0, top_level_help(app), {}};
        // Only exact names match; a topic that matches none falls through to the usage error.
        for (CLI::App* command : {start, status, logout, version, help}) {
            if (command->get_name() == help_topic) {
                return cli_exit{0, command->help(app.get_name()), {}};
            }
        }
        return usage_error(app, "Unknown command: " + help_topic);
    }
    if (start->parsed()) {
        Start command;
        // The dereference relies on the parser: the option is required, and port_validator has
        // already accepted this text.
        command.port = *parse_port(port_text);
        command.server = std::move(server);
        // Without the option, server_port stays empty, which tells resolve_server_url to leave the
        // URL as it is.
        if (server_port_option->count() > 0) command.server_port = *parse_port(server_port_text);
        return Args{std::move(command)};
    }
    if (status->parsed()) return Args{Status{}};
    if (logout->parsed()) return Args{Logout{}};
    // One subcommand is required and the others have returned, so only version remains.
    assert(version->parsed());
    return Args{Version{}};
}

std::string resolve_server_url(std::string_view server, std::optional<std::uint16_t> server_port,
                               const std::optional<std::string>& persist_server_url) {
    std::string url = persist_server_url ? *persist_server_url : std::string(server);
    // Without a port to substitute, the URL is returned as given, with no look at its scheme.
    if (!server_port) return url;

    // scheme and host may be slices of url, so url must stay unchanged until resolved has been
    // built.
    const std::string_view view = url;
    std::string_view scheme;
    std::string_view host;
    if (view.starts_with("wss://")) {
        scheme = "wss";
        host = view.substr(6);
    } else if (view.starts_with("ws://")) {
        scheme = "ws";
        host = view.substr(5);
    } else {
        scheme = "ws";
        host = production_host();
    }
    // An IPv6 literal carries colons of its own: it ends at its "]", and what follows it (the old
    // port, a path) is dropped like everything from the first colon of any other host.
    const std::size_t closing = host.starts_with('[') ? host.find(']') : std::string_view::npos;
    host = closing != std::string_view::npos ? host.substr(0, closing + 1)
                                             : host.substr(0, host.find(':'));

    std::string resolved;
    resolved.append(scheme).append("://").append(host).append(":").append(
        std::to_string(*server_port));
    return resolved;
}

// Does only the environment lookup; the rules are in the three-argument overload, which reads no
// environment and so depends on its arguments.
std::string resolve_server_url(std::string_view server, std::optional<std::uint16_t> server_port) {
    std::optional<std::string> persist;
    if (const char* value = std::getenv("PERSIST_SERVER_URL");
        value != nullptr && simdjson::validate_utf8(value, std::strlen(value))) {
        persist.emplace(value);
    }
    return resolve_server_url(server, server_port, persist);
}

}  // namespace vexor::client

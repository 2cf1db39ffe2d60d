// The server's command line, parsed with CLI11, one group of options at a time: listening and
// TLS, the limits, the time-outs, names and threads, the cluster. Each group registers its
// options, and the values the parser keeps as text are settled once the whole line is checked.
#include "common/http_text.hpp"
#include "server/options/counts.hpp"
#include "server/options/option_checks.hpp"
#include "server/options/server_options.hpp"

#include <CLI/CLI.hpp>

#include <array>
#include <cstddef>

#include <unistd.h>

namespace vexor::server {
namespace {

// One time-out option: whole seconds from 1 to `most`.
struct timeout_option {
    const char* name;
    std::uint64_t default_seconds;
    // Upper bound of the option's check; the lower bound is 1 for each row, so a time-out cannot
    // be switched off with 0.
    std::uint64_t most;
    const char* help;
    // The member that settle() writes the parsed seconds to. Holding it in the row lets one loop
    // store the whole table.
    std::chrono::seconds server_options::*field;
};

// The time-outs, in the order the help lists them.
const std::array<timeout_option, 6> timeouts{{
    {"--request-timeout", 60, 86400, "Seconds a visitor waits for the tunnel's reply (default 60)",
     &server_options::request_timeout},
    {"--hello-timeout", 10, 3600,
     "Seconds a new tunnel client has to send its hello (default 10)",
     &server_options::hello_timeout},
    {"--head-timeout", 30, 3600,
     "Seconds a visitor has to send a request head, or to make progress with a body (default "
     "30)",
     &server_options::head_timeout},
    {"--idle-timeout", 75, 86400,
     "Seconds an idle keep-alive visitor connection stays open (default 75)",
     &server_options::idle_timeout},
    {"--ping-interval", 30, 3600,
     "Seconds between pings to each tunnel client; one that sends nothing through three of them "
     "is dropped (default 30)",
     &server_options::ping_interval},
    {"--probe-timeout", 5, 3600,
     "Seconds a tunnel has to answer a ping when a client with its token connects; no answer "
     "hands its name over (default 5)",
     &server_options::probe_timeout},
}};

// What the parser keeps as text or numbers until the whole command line is checked.
struct parsed_text {
    // A default here must itself be valid: CLI11 checks only values given on the command line, and
    // settle() dereferences the parsed result without a test.
    std::string listen = "127.0.0.1:8080";
    // Empty means not given; settle() then chooses by whether the listener serves TLS.
    std::string public_scheme;
    // Empty means not given, and the port follows the listen port. The option's check refuses 0,
    // so 0 cannot come from here.
    std::string public_port;
    std::string max_body = std::to_string(default_max_body);
    std::string max_buffered = std::to_string(default_max_buffered);
    std::string max_buffered_per_address = "0";
    std::string min_body_rate = std::to_string(default_min_body_rate);
    // Parallel to `timeouts`: element i belongs to row i. The zeros are replaced by the defaults
    // when the options are registered.
    std::array<std::uint64_t, timeouts.size()> seconds{};
    std::uint64_t name_length = default_name_length;
    // 0 stays only when the option is not given, as its check starts at 1.
    std::uint64_t threads = 0;
    // Empty means the server is no node of a cluster, and settle_cluster() does nothing.
    std::string redis;
    std::string internal_listen;
};

// CLI11 keeps references to the variables bound here and writes them during parse(), so `options`
// and `text` must outlive the app's parsing. Values usable as they stand go straight into
// `options`; those that need converting wait in `text`.
void add_listen_options(CLI::App& app, server_options& options, parsed_text& text) {
    app.add_option("--listen", text.listen,
                   "Address and port to listen on (default 127.0.0.1:8080)")
        ->type_name("ADDR:PORT")
        ->check(value_validator("ADDR:PORT", is_listen_address,
                                "ADDR:PORT (127.0.0.1:8080, [::1]:8080)"));
    app.add_option("--domain", options.domain,
                   "Tunnels live at <name>.<domain> (default localhost)")
        ->type_name("NAME")
        ->check(value_validator("NAME", valid_domain, "a domain name"));
    app.add_option("--public-scheme", text.public_scheme,
                   "Scheme of public URLs (default https with --tls-cert, else http)")
        ->type_name("http|https")
        ->check(CLI::IsMember({"http", "https"}).description(""));
    app.add_option("--public-port", text.public_port,
                   "Port of public URLs (default the listen port)")
        ->type_name("N")
        ->check(number_validator("N", 1, 65535));
    auto* cert = app.add_option("--tls-cert", options.tls_cert,
                                "Serve https and wss with this PEM certificate chain (with "
                                "--tls-key)")
                     ->type_name("FILE")
                     ->check(existing_file());
    auto* key = app.add_option("--tls-key", options.tls_key, "PEM private key for --tls-cert")
                    ->type_name("FILE")
                    ->check(existing_file());
    // The need runs both ways, so either option without the other is a usage error and TLS is
    // never half configured.
    cert->needs(key);
    key->needs(cert);
    app.add_option("--allow-tokens", options.allow_tokens,
                   "Only these tokens may open tunnels: one per line, # comments; re-read on "
                   "SIGHUP")
        ->type_name("FILE")
        ->check(existing_file());
}

// Binds to `text` alone: the limits stay as written, suffix included, until settle() converts
// them. The bounds in each check must match the ones settle() passes for the same option, or a
// value accepted here could fail to parse there.
void add_limit_options(CLI::App& app, parsed_text& text) {
    app.add_option("--max-body", text.max_body,
                   "Largest request or response body in bytes (default and most: 49283072)")
        ->type_name("BYTES")
        ->check(number_validator("BYTES", 0, largest_max_body));
    app.add_option("--max-buffered", text.max_buffered,
                   "Most bytes of request and response bodies held in memory at once, across "
                   "all tunnels; KiB, MiB or GiB may follow the number (default 1GiB, at least "
                   "1MiB)")
        ->type_name("BYTES")
        ->check(value_validator(
            "BYTES",
            [](const std::string& value) {
                // Has a validator of its own so that the message can name both bounds; 512KiB, for
                // one, is refused as below 1MiB.
                return parse_byte_count(value, least_max_buffered, largest_max_buffered)
                    .has_value();
            },
            "a byte count from 1MiB to 4EiB (a whole number, alone or followed by KiB, MiB or "
            "GiB)"));
    app.add_option("--max-buffered-per-address", text.max_buffered_per_address,
                   "Most bytes of request bodies one visitor address holds at once; more gets 503 "
                   "(default 0: no limit, as behind a balancer every visitor has its address)")
        ->type_name("BYTES")
        ->check(byte_count_validator(0, largest_max_buffered, "a byte count"));
    app.add_option("--min-body-rate", text.min_body_rate,
                   "Bytes per second a request body must average once its first --head-timeout "
                   "seconds are over, or get 408 (default 1KiB; 0: no minimum)")
        ->type_name("BYTES/S")
        ->check(byte_count_validator(0, largest_min_body_rate, "a byte count from 0 to 1GiB"));
}

// The time-outs from `first` on, up to `end`.
void add_timeout_options(CLI::App& app, parsed_text& text, std::size_t first, std::size_t end) {
    // `first` and `end` index the table, which lets the caller register other options between two
    // ranges and so choose their place in the help.
    for (std::size_t i = first; i < end; ++i) {
        const timeout_option& row = timeouts[i];
        // Set before parsing, so that an option left out keeps its default.
        text.seconds[i] = row.default_seconds;
        app.add_option(row.name, text.seconds[i], row.help)
            ->type_name("SECONDS")
            ->check(number_validator("SECONDS", 1, row.most));
    }
}

void add_name_and_thread_options(CLI::App& app, server_options& options, parsed_text& text) {
    app.add_option("--name-length", text.name_length,
                   "Hex digits of tunnel names (default 20). 12 keeps earlier releases' URLs, at a "
                   "risk: a token forged to share a name takes it while its tunnel is away, and "
                   "12 digits cost a forger some 2^48 SHA-256 evaluations, hours on a GPU")
        ->type_name("DIGITS")
        ->check(number_validator("DIGITS", least_name_length, largest_name_length));
    app.add_option("--threads", text.threads,
                   "Worker threads, each serving its own share of tunnels and visitors (default "
                   "the CPUs this process may use: its affinity mask, capped by its cgroup's CPU "
                   "quota)")
        ->type_name("N")
        ->check(number_validator("N", 1, max_threads));
    app.add_flag("--metrics", options.metrics,
                 "Serve GET /metrics (Prometheus text) on the public port too");
}

// Registers the options and the rules on which must come together. The checks look at one value at
// a time; conflicts between values are left to settle_cluster().
void add_cluster_options(CLI::App& app, server_options& options, parsed_text& text) {
    auto* redis_option =
        app.add_option("--redis", text.redis,
                       "Run as a node of a cluster whose tunnel registry is in this Redis: "
                       "redis://[:password@]host:port[/db] or unix:/path (with --internal-listen "
                       "and --cluster-secret-file)")
            ->type_name("URL")
            // Its own message: the value may hold Redis's password, which is never echoed.
            ->check(CLI::Validator(
                [](std::string& value) -> std::string {
                    // An empty string tells CLI11 that the value is accepted.
                    if (parse_redis_url(value)) return {};
                    return "Value is not redis://[:password@]host:port[/db] or unix:/path";
                },
                "", "URL"));
    auto* node_option =
        app.add_option("--node-id", options.node_id,
                       "This node's name in the cluster (default the host name)")
            ->type_name("NAME")
            ->check(value_validator("NAME", valid_node_id,
                                    "a node name (letters, digits, '.', '-', '_'; at most 64)"));
    auto* internal_option =
        app.add_option("--internal-listen", text.internal_listen,
                       "Address and port of the listener for other nodes and /metrics")
            ->type_name("ADDR:PORT")
            ->check(value_validator("ADDR:PORT", is_listen_address, "ADDR:PORT"));
    auto* advertise_option =
        app.add_option("--advertise", options.advertise,
                       "Address and port other nodes reach the internal listener on (default "
                       "its own)")
            ->type_name("ADDR:PORT")
            ->check(value_validator(
                "ADDR:PORT",
                [](const std::string& value) {
                    // Port 0 is fine for listening, where the system picks one, but other nodes
                    // cannot connect to it.
                    const auto parsed = parse_listen_address(value);
                    return parsed && parsed->port != 0;
                },
                "ADDR:PORT with a port"));
    auto* secret_option =
        app.add_option("--cluster-secret-file", options.cluster_secret_file,
                       "File whose first line is the secret the nodes of a cluster share")
            ->type_name("FILE")
            ->check(existing_file());
    // With the loop below, any one cluster option calls for --redis, which in turn calls for
    // --internal-listen and --cluster-secret-file. Only --node-id and --advertise may be left out
    // on a node, and both have defaults.
    redis_option->needs(internal_option)->needs(secret_option);
    for (auto* option : {node_option, internal_option, advertise_option, secret_option}) {
        option->needs(redis_option);
    }
}

// The cluster's options settled: the registry, the internal listener and the node's name (the
// host's by default). A usage error when they do not fit together.
std::optional<cli_exit> settle_cluster(server_options& options, const parsed_text& text) {
    // No cluster option can have been given without --redis, so there is nothing more to settle.
    if (text.redis.empty()) return std::nullopt;
    options.redis = parse_redis_url(text.redis);
    // Holds a value from here on: --redis needs --internal-listen, whose text passed the same
    // parse in its check. The comparison below relies on that.
    options.internal_listen = parse_listen_address(text.internal_listen);
    if (options.node_id.empty()) {
        // Zero-filled, with the last byte kept out of gethostname's reach, so the name ends in a
        // null even if the call cuts it short.
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0) options.node_id = host;
        // Tests the name taken from the host; one given with --node-id already passed this test in
        // the parser.
        if (!valid_node_id(options.node_id)) {
            return cli_exit{usage_error_status, {},
                            "--node-id: the host name is not a node name; give one\n"};
        }
    }
    // Two equal addresses with port 0 are no conflict, since the system gives each listener a port
    // of its own. With a fixed port, the same address twice could not be opened for both.
    if (options.internal_listen->port != 0 && *options.internal_listen == options.listen) {
        return cli_exit{usage_error_status, {}, "--internal-listen: must differ from --listen\n"};
    }
    return std::nullopt;
}

// The values the parser checked as text, as options; a usage error when they do not fit
// together.
std::optional<cli_exit> settle(server_options& options, const parsed_text& text) {
    // A TLS listener answers plain HTTP and ws:// with nothing usable, so every http public URL
    // would fail; TLS passed through a balancer to this listener is still https to visitors.
    if (options.serves_tls() && text.public_scheme == "http") {
        // Reached only when http was asked for; with no --public-scheme the text is empty and
        // https is chosen below.
        return cli_exit{usage_error_status, {},
                        "--public-scheme http: the listener serves TLS (--tls-cert), so public "
                        "URLs are https\n"};
    }
    // The dereferences from here on need no test: each text is either a default or has passed a
    // check that uses the same parse function and bounds.
    options.listen = *parse_listen_address(text.listen);
    options.domain = to_lower(options.domain);
    // An explicit scheme wins, so https may stand with a plain listener, as behind a proxy that
    // terminates TLS.
    options.public_scheme = text.public_scheme.empty()
                                ? (options.serves_tls() ? "https" : "http")
                                : text.public_scheme;
    // With --listen on port 0 and no --public-port this becomes 0, which with_bound_listeners()
    // later replaces by the bound port. The cast loses nothing, as the parsed number is at most
    // 65535.
    options.public_port =
        text.public_port.empty()
            ? options.listen.port
            : static_cast<std::uint16_t>(*parse_number(text.public_port, 1, 65535));
    // Takes plain digits only, unlike the three byte counts that follow, where "64KiB" becomes
    // 65536.
    options.max_body = *parse_number(text.max_body, 0, largest_max_body);
    options.max_buffered =
        *parse_byte_count(text.max_buffered, least_max_buffered, largest_max_buffered);
    options.max_buffered_per_address =
        *parse_byte_count(text.max_buffered_per_address, 0, largest_max_buffered);
    options.min_body_rate = *parse_byte_count(text.min_body_rate, 0, largest_min_body_rate);
    // Copies each number through its row's member pointer, so a new row in the table needs no
    // change here.
    for (std::size_t i = 0; i < timeouts.size(); ++i) {
        options.*timeouts[i].field = std::chrono::seconds(text.seconds[i]);
    }
    options.name_length = static_cast<std::size_t>(text.name_length);
    options.threads = static_cast<unsigned>(text.threads);
    tenants::finish_edge_options(options.edge);
    // Comes after options.listen is set, because settle_cluster() compares the internal address
    // with it.
    return settle_cluster(options, text);
}

}  // namespace

// Registers the options, parses the line, then settles the text into the options. A failure in
// either of the last two steps comes back as a cli_exit rather than an exception or an exit from
// here. A port may still be 0 in the result, until the listeners are open.
std::variant<server_options, cli_exit> parse_server_args(const std::vector<std::string>& args) {
    CLI::App app("Tunnel server for vexor clients: serves each connected client's local "
                 "application at its own public URL",
                 "vexor-server");
    app.set_version_flag("-V,--version", version_line());
    use_plain_help(app);
    app.get_formatter()->column_width(36);

    server_options options;
    parsed_text text;
    add_listen_options(app, options, text);
    add_limit_options(app, text);
    // --rewrite-host has its place in the help after the first time-out, --request-timeout.
    add_timeout_options(app, text, 0, 1);
    app.add_flag("--rewrite-host", options.rewrite_host,
                 "Send Host: localhost:<local port> to the application");
    // Starts at 1 because row 0 is registered above; CLI11 throws when a name is added twice.
    add_timeout_options(app, text, 1, timeouts.size());
    add_name_and_thread_options(app, options, text);
    tenants::add_edge_options(app, options.edge);
    add_cluster_options(app, options, text);
    inspector::add_inspect_options(app, options.inspect);

    try {
        // This overload of parse() takes the arguments last first, hence the reverse iterators.
        app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help and --version by exception too, so this path also serves requests
        // that are no errors.
        return to_cli_exit(app, error);
    }
    // Runs only after a successful parse, since settle() relies on the checks having passed.
    if (auto error = settle(options, text)) return std::move(*error);
    return options;
}

}  // namespace vexor::server

// The server's command line, parsed with CLI11.
#include "server/options.hpp"

#include "common/http_text.hpp"
#include "server/counts.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>

#include <cctype>

#include <unistd.h>

namespace vexor::server {
namespace {

// A host name of dot-separated labels of letters, digits and hyphens.
bool valid_domain(std::string_view name) {
    // 253 characters is the longest a host name can be in DNS, and 63, below, the longest label.
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    // Runs one step past the end so that the last label is checked like those before a dot. An
    // empty label fails, which refuses "a..b", ".a" and a trailing dot as in "a.".
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (label == 0 || label > 63) return false;
            label = 0;
            continue;
        }
        const char c = name[i];
        // The cast matters: std::isalnum is undefined for a negative char, which a byte above 127
        // can be.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        ++label;
    }
    return true;
}

// Accepts the values that `valid` accepts; any other is "not <what>".
template <class Valid>
CLI::Validator value_validator(std::string type_name, Valid valid, std::string what) {
    // CLI11 takes an empty string as acceptance and any other as the error to show. The lambda
    // holds copies of `valid` and `what`, because the validator is run during the parse, long
    // after this call has returned.
    return CLI::Validator(
        [valid, what](std::string& value) -> std::string {
            if (valid(value)) return {};
            return "Value " + value + " is not " + what;
        },
        "", std::move(type_name));
}

// Both bounds are accepted. parse_server_args parses some of these texts again after the parse,
// and must then use the same bounds as here.
CLI::Validator number_validator(std::string type_name, std::uint64_t low, std::uint64_t high) {
    return value_validator(
        std::move(type_name),
        [low, high](const std::string& value) {
            return parse_number(value, low, high).has_value();
        },
        "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
}

// Accepts the byte counts from `low` to `high`; any other value is "not <what>".
CLI::Validator byte_count_validator(std::uint64_t low, std::uint64_t high, std::string what) {
    // Captures the bounds by value, since the lambda outlives this call. `valid` returns an
    // optional, which the wrapper below reduces to whether there is a value.
    auto valid = [=](const std::string& value) { return parse_byte_count(value, low, high); };
    return value_validator("BYTES", [valid](const std::string& v) { return valid(v).has_value(); },
                           what + " (a whole number, alone or followed by KiB, MiB or GiB)");
}

bool is_listen_address(const std::string& value) {
    return parse_listen_address(value).has_value();
}

// The port a URL may leave out: 443 for https, 80 for anything else. public_url and
// client_server_url write the port only when it differs from this.
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// The parser's check for an existing file, without the description the help would append to the
// placeholder.
CLI::Validator existing_file() { return CLI::ExistingFile.description(""); }

}  // namespace

// health_json cuts this at its first space to get the version, so the program's name must not
// contain one.
std::string version_line() { return std::string("vexor-server ") + VEXOR_VERSION; }

std::optional<listen_address> parse_listen_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // npos has to be ruled out first, as npos + 1 wraps to 0. After that close + 1 is at most
        // the text's size, which substr accepts: "[::1]" gives an empty piece here and is refused.
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return std::nullopt;
    } else {
        // Splits at the last colon, so an IPv6 address without brackets, such as ::1:8080, leaves
        // "::1" as the host, which make_address_v4 refuses. So is the empty host of ":8080".
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        boost::system::error_code ec;
        boost::asio::ip::make_address_v4(std::string(host), ec);
        if (ec) return std::nullopt;
    }
    // Port 0 is accepted, and asks the system for a free port when the listener binds. Callers
    // that need a real port check for that themselves, as --advertise does. The upper bound keeps
    // the cast below from cutting anything off.
    auto number = parse_number(port, 0, 65535);
    if (!number) return std::nullopt;
    return listen_address{std::string(host), static_cast<std::uint16_t>(*number)};
}

// Only an IPv6 host contains a colon, and it gets its brackets back: ::1 and 8080 give
// "[::1]:8080", which parse_listen_address reads again.
std::string describe(const listen_address& address) {
    return address.host.find(':') == std::string::npos
               ? address.host + ":" + std::to_string(address.port)
               : "[" + address.host + "]:" + std::to_string(address.port);
}

// Compares explicit ASCII ranges, so the answer does not depend on the locale. It judges both a
// given --node-id and the host name used in its place.
bool valid_node_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Values that need converting are read into locals, checked by validators while CLI11 parses, and
// only then moved into `options`. Several conversions dereference their result untested, so three
// things must agree: the validator's bounds, the conversion's bounds, and the default, which CLI11
// does not run through the validator because it checks only values that were given.
std::variant<server_options, cli_exit> parse_server_args(const std::vector<std::string>& args) {
    CLI::App app("Tunnel server for vexor clients: serves each connected client's local "
                 "application at its own public URL",
                 "vexor-server");
    app.set_version_flag("-V,--version", version_line());
    use_plain_help(app);
    app.get_formatter()->column_width(36);

    server_options options;
    std::string listen = "127.0.0.1:8080";
    // Empty means not given, here and for public_port, redis and internal_listen. The public
    // scheme and port then follow from the TLS and listen options once those are known.
    std::string public_scheme;
    std::string public_port;
    std::string max_body = std::to_string(default_max_body);
    std::string max_buffered = std::to_string(default_max_buffered);
    std::string max_buffered_per_address = "0";
    std::string min_body_rate = std::to_string(default_min_body_rate);
    std::uint64_t name_length = default_name_length;
    std::uint64_t request_timeout = 60;
    std::uint64_t hello_timeout = 10;
    std::uint64_t head_timeout = 30;
    std::uint64_t idle_timeout = 75;
    std::uint64_t ping_interval = 30;
    std::uint64_t probe_timeout = 5;
    // 0 stands for not given: the validator of --threads starts at 1, so no user can ask for it.
    std::uint64_t threads = 0;
    std::string redis;
    std::string internal_listen;

    app.add_option("--listen", listen, "Address and port to listen on (default 127.0.0.1:8080)")
        ->type_name("ADDR:PORT")
        ->check(value_validator("ADDR:PORT", is_listen_address,
                                "ADDR:PORT (127.0.0.1:8080, [::1]:8080)"));
    app.add_option("--domain", options.domain,
                   "Tunnels live at <name>.<domain> (default localhost)")
        ->type_name("NAME")
        ->check(value_validator("NAME", valid_domain, "a domain name"));
    app.add_option("--public-scheme", public_scheme,
                   "Scheme of public URLs (default https with --tls-cert, else http)")
        ->type_name("http|https")
        ->check(CLI::IsMember({"http", "https"}).description(""));
    app.add_option("--public-port", public_port, "Port of public URLs (default the listen port)")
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
    // Each needs the other, so a certificate without its key, or a key without its certificate,
    // ends the parse with an error.
    cert->needs(key);
    key->needs(cert);
    app.add_option("--allow-tokens", options.allow_tokens,
                   "Only these tokens may open tunnels: one per line, # comments; re-read on "
                   "SIGHUP")
        ->type_name("FILE")
        ->check(existing_file());
    app.add_option("--max-body", max_body,
                   "Largest request or response body in bytes (default and most: 49283072)")
        ->type_name("BYTES")
        ->check(number_validator("BYTES", 0, largest_max_body));
    app.add_option("--max-buffered", max_buffered,
                   "Most bytes of request and response bodies held in memory at once, across "
                   "all tunnels; KiB, MiB or GiB may follow the number (default 1GiB, at least "
                   "1MiB)")
        ->type_name("BYTES")
        ->check(value_validator(
            "BYTES",
            [](const std::string& value) {
                // The same bounds are used again after the parse, where the result is dereferenced
                // without a test; change both places together.
                return parse_byte_count(value, least_max_buffered, largest_max_buffered)
                    .has_value();
            },
            "a byte count from 1MiB to 4EiB (a whole number, alone or followed by KiB, MiB or "
            "GiB)"));
    app.add_option("--max-buffered-per-address", max_buffered_per_address,
                   "Most bytes of request bodies one visitor address holds at once; more gets 503 "
                   "(default 0: no limit, as behind a balancer every visitor has its address)")
        ->type_name("BYTES")
        ->check(byte_count_validator(0, largest_max_buffered, "a byte count"));
    app.add_option("--min-body-rate", min_body_rate,
                   "Bytes per second a request body must average once its first --head-timeout "
                   "seconds are over, or get 408 (default 1KiB; 0: no minimum)")
        ->type_name("BYTES/S")
        ->check(byte_count_validator(0, largest_min_body_rate, "a byte count from 0 to 1GiB"));
    app.add_option("--request-timeout", request_timeout,
                   "Seconds a visitor waits for the tunnel's reply (default 60)")
        ->type_name("SECONDS")
        ->check(number_validator("SECONDS", 1, 86400));
    app.add_flag("--rewrite-host", options.rewrite_host,
                 "Send Host: localhost:<local port> to the application");
    app.add_option("--hello-timeout", hello_timeout,
                   "Seconds a new tunnel client has to send its hello (default 10)")
        ->type_name("SECONDS")
        ->check(number_validator("SECONDS", 1, 3600));
    app.add_option("--head-timeout", head_timeout,
                   "Seconds a visitor has to send a request head, or to make progress with a "
                   "body (default 30)")
        ->type_name("SECONDS")
        ->check(number_validator("SECONDS", 1, 3600));
    app.add_option("--idle-timeout", idle_timeout,
                   "Seconds an idle keep-alive visitor connection stays open (default 75)")
        ->type_name("SECONDS")
        ->check(number_validator("SECONDS", 1, 86400));
    app.add_option("--ping-interval", ping_interval,
                   "Seconds between pings to each tunnel client; one that sends nothing through "
                   "three of them is dropped (default 30)")
        ->type_name("SECONDS")
        ->check(number_validator("SECONDS", 1, 3600));
    app.add_option("--probe-timeout", probe_timeout,
                   "Seconds a tunnel has to answer a ping when a client with its token connects; "
                   "no answer hands its name over (default 5)")
        ->type_name("SECONDS")
        ->check(number_validator("SECONDS", 1, 3600));
    // The fewest digits depend on the build: 1 with VEXOR_TEST_BUILD, 12 without. The most, 32,
    // stays below the 64 digits that tunnel_name can supply.
    app.add_option("--name-length", name_length,
                   "Hex digits of tunnel names (default 20). 12 keeps earlier releases' URLs, at a "
                   "risk: a token forged to share a name takes it while its tunnel is away, and "
                   "12 digits cost a forger some 2^48 SHA-256 evaluations, hours on a GPU")
        ->type_name("DIGITS")
        ->check(number_validator("DIGITS", least_name_length, largest_name_length));
    app.add_option("--threads", threads,
                   "Worker threads, each serving its own share of tunnels and visitors (default "
                   "the CPUs this process may use: its affinity mask, capped by its cgroup's CPU "
                   "quota)")
        ->type_name("N")
        ->check(number_validator("N", 1, max_threads));

    app.add_flag("--metrics", options.metrics,
                 "Serve GET /metrics (Prometheus text) on the public port too");
    auto* redis_option =
        app.add_option("--redis", redis,
                       "Run as a node of a cluster whose tunnel registry is in this Redis: "
                       "redis://[:password@]host:port[/db] or unix:/path (with --internal-listen "
                       "and --cluster-secret-file)")
            ->type_name("URL")
            // Its own message: the value may hold Redis's password, which is never echoed.
            ->check(CLI::Validator(
                [](std::string& value) -> std::string {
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
        app.add_option("--internal-listen", internal_listen,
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
                    // Other nodes connect to this address, so port 0, which a listener may have,
                    // is refused here.
                    const auto parsed = parse_listen_address(value);
                    return parsed && parsed->port != 0;
                },
                "ADDR:PORT with a port"));
    auto* secret_option =
        app.add_option("--cluster-secret-file", options.cluster_secret_file,
                       "File whose first line is the secret the nodes of a cluster share")
            ->type_name("FILE")
            ->check(existing_file());
    // Together with the loop below, this ties the cluster options to each other: --redis requires
    // --internal-listen and --cluster-secret-file, and none of the four others is accepted without
    // --redis. --node-id and --advertise remain optional. The code after the parse can therefore
    // test `redis` alone.
    redis_option->needs(internal_option)->needs(secret_option);
    inspector::add_inspect_options(app, options.inspect);
    for (auto* option : {node_option, internal_option, advertise_option, secret_option}) {
        option->needs(redis_option);
    }

    try {
        // CLI11's overload for a vector takes the arguments last first, hence the reverse
        // iterators; in their natural order, options and their values would be mismatched.
        app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
    } catch (const CLI::ParseError& error) {
        // Not only errors come this way: CLI11 also throws for --help and --version, through types
        // derived from ParseError.
        return to_cli_exit(app, error);
    }

    // A TLS listener answers plain HTTP and ws:// with nothing usable, so every http public URL
    // would fail; TLS passed through a balancer to this listener is still https to visitors.
    if (options.serves_tls() && public_scheme == "http") {
        return cli_exit{usage_error_status, {},
                        "--public-scheme http: the listener serves TLS (--tls-cert), so public "
                        "URLs are https\n"};
    }

    // The validator has accepted this text, or it is the default, so there is a value. The public
    // port below falls back on it, so it has to be set first.
    options.listen = *parse_listen_address(listen);
    // Host names ignore case and the validator accepts capitals; from here on the domain has one
    // spelling.
    options.domain = to_lower(options.domain);
    // With no scheme given, a certificate decides it. Since http beside TLS was refused above, a
    // server with a certificate always ends up with https here.
    options.public_scheme =
        public_scheme.empty() ? (options.serves_tls() ? "https" : "http") : public_scheme;
    options.public_port = public_port.empty()
                              ? options.listen.port
                              : static_cast<std::uint16_t>(*parse_number(public_port, 1, 65535));
    options.max_body = *parse_number(max_body, 0, largest_max_body);
    // "1GiB" and a plain number of bytes are both accepted, unlike for --max-body above, which
    // takes digits alone.
    options.max_buffered = *parse_byte_count(max_buffered, least_max_buffered,
                                             largest_max_buffered);
    options.max_buffered_per_address =
        *parse_byte_count(max_buffered_per_address, 0, largest_max_buffered);
    options.min_body_rate = *parse_byte_count(min_body_rate, 0, largest_min_body_rate);
    options.name_length = static_cast<std::size_t>(name_length);
    options.request_timeout = std::chrono::seconds(request_timeout);
    options.hello_timeout = std::chrono::seconds(hello_timeout);
    options.head_timeout = std::chrono::seconds(head_timeout);
    options.idle_timeout = std::chrono::seconds(idle_timeout);
    options.ping_interval = std::chrono::seconds(ping_interval);
    options.probe_timeout = std::chrono::seconds(probe_timeout);
    options.threads = static_cast<unsigned>(threads);
    // Without --redis, the Redis URL and the internal address are not set. With it,
    // --internal-listen was required and checked, so options.internal_listen holds a value where
    // it is dereferenced below.
    if (!redis.empty()) {
        options.redis = parse_redis_url(redis);
        options.internal_listen = parse_listen_address(internal_listen);
        // The validator refuses an empty --node-id, so empty means that none was given and the
        // host name is tried.
        if (options.node_id.empty()) {
            // One byte fewer than the zeroed buffer is offered, so a terminator remains even if
            // the system cuts a long name short without writing one.
            char host[256] = {};
            if (::gethostname(host, sizeof host - 1) == 0) options.node_id = host;
            // If gethostname fails, node_id stays empty, and an empty id is invalid too, so this
            // one test covers both a failed lookup and a host name with characters an id may not
            // have.
            if (!valid_node_id(options.node_id)) {
                return cli_exit{usage_error_status, {},
                                "--node-id: the host name is not a node name; give one\n"};
            }
        }
        // Two listeners that both ask for port 0 are given different ports, so equal addresses
        // clash only when the port is fixed.
        if (options.internal_listen->port != 0 &&
            *options.internal_listen == options.listen) {
            return cli_exit{usage_error_status, {},
                            "--internal-listen: must differ from --listen\n"};
        }
    }
    return options;
}

std::string public_url(const server_options& options, std::string_view name) {
    std::string url = options.public_scheme + "://";
    url.append(name).append(".").append(options.domain);
    if (options.public_port != default_port(options.public_scheme)) {
        url.append(":").append(std::to_string(options.public_port));
    }
    return url;
}

std::string client_server_url(const server_options& options) {
    // Clients reach a TLS listener with TLS whatever public URLs say, and a plain listener behind
    // a proxy that terminates TLS for https URLs through that proxy.
    const bool tls = options.serves_tls() || options.public_scheme == "https";
    std::string url = tls ? "wss://" : "ws://";
    url.append(options.domain);
    // Comparing by the public scheme works because wss shares 443 with https, and ws shares 80
    // with http. It relies on parse_server_args having refused http beside a certificate;
    // otherwise a wss URL could lose its port 80.
    if (options.public_port != default_port(options.public_scheme)) {
        url.append(":").append(std::to_string(options.public_port));
    }
    return url;
}

}  // namespace vexor::server

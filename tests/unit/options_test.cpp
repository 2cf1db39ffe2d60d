// The server's command line: defaults, listen addresses, public URLs, TLS and refused values.
#include "server/options/public_urls.hpp"
#include "server/options/server_options.hpp"

#include "help_options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace vexor::server {
namespace {

// Argument lists go through parse_server_args, which returns a variant: settled server_options, or
// a cli_exit with a status and the out and err texts. Accepted values mostly pass through parse,
// which records a failure when it meets a cli_exit and carries on with default-made options, so
// later expectations of the same test may fail too. Refused values are checked on the cli_exit
// itself, with status 2 for usage errors and 0 for help and version. The tests share no state; the
// two that need an existing file write one under the temporary directory, with the process id in
// its name, and remove it at the end.
server_options parse(std::vector<std::string> args) {
    auto parsed = parse_server_args(args);
    const auto* exit = std::get_if<cli_exit>(&parsed);
    // An ASSERT_ macro would not compile here: it leaves with a plain return, and this function
    // returns a value. Hence the expectation, followed by a fallback that never reads the missing
    // alternative.
    EXPECT_EQ(exit, nullptr) << (exit ? exit->err : "");
    return exit ? server_options{} : std::get<server_options>(parsed);
}

TEST(ServerOptions, Defaults) {
    const server_options options = parse({});
    EXPECT_EQ(options.listen, (listen_address{"127.0.0.1", 8080}));
    EXPECT_EQ(options.domain, "localhost");
    EXPECT_EQ(options.public_scheme, "http");
    // With no --public-port the public port is the listener's, so this 8080 comes from the default
    // listen address. The URL table below shows the same with --listen [::1]:9000, which gives
    // URLs ending in :9000.
    EXPECT_EQ(options.public_port, 8080);
    // 47 << 20 is 49283072 bytes. The default is therefore already the largest body limit the
    // parser takes: one byte more is refused as a usage error.
    EXPECT_EQ(options.max_body, 47u << 20);
    EXPECT_EQ(options.max_buffered, 1u << 30);
    EXPECT_EQ(options.request_timeout, std::chrono::seconds(60));
    EXPECT_EQ(options.hello_timeout, std::chrono::seconds(10));
    EXPECT_EQ(options.head_timeout, std::chrono::seconds(30));
    EXPECT_EQ(options.idle_timeout, std::chrono::seconds(75));
    EXPECT_EQ(options.ping_interval, std::chrono::seconds(30));
    EXPECT_EQ(options.probe_timeout, std::chrono::seconds(5));
    // Zero can be reached only by leaving the option out, since "--threads 0" is refused.
    EXPECT_EQ(options.threads, 0u);  // one per CPU the process may use
    EXPECT_FALSE(options.rewrite_host);
    EXPECT_FALSE(options.serves_tls());
    EXPECT_EQ(options.min_body_rate, 1024u);
    EXPECT_EQ(options.max_buffered_per_address, 0u);  // no share per address
    EXPECT_EQ(options.name_length, 20u);
}

TEST(ServerOptions, ListenAddresses) {
    // Port 0 is taken here, unlike for --public-port, and 65536 is one past the largest 16-bit
    // port. Brackets are required around IPv6 because "::1:8080" reads as an address by itself,
    // which leaves no way to tell where a port would begin. The brackets are dropped from the
    // stored address: "[::1]:8080" gives "::1" and 8080.
    const std::tuple<std::string_view, std::optional<listen_address>> cases[] = {
        {"127.0.0.1:8080", listen_address{"127.0.0.1", 8080}},
        {"0.0.0.0:80", listen_address{"0.0.0.0", 80}},
        {"[::1]:8080", listen_address{"::1", 8080}},
        {"[::]:0", listen_address{"::", 0}},
        {"localhost:8080", std::nullopt},  // addresses only: no name resolution at start-up
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:+80", std::nullopt},
        {"::1:8080", std::nullopt},
        {"[::1]8080", std::nullopt},
        {"[::1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // Comparing optionals covers both outcomes in one line: a refused text must give nullopt,
        // and an accepted one the exact address and port.
        EXPECT_EQ(parse_listen_address(text), expected) << text;
    }
}

TEST(ServerOptions, PublicUrlsFollowSchemeDomainAndPort) {
    struct row {
        std::vector<std::string> args;
        std::string_view url;
        std::string_view client_url;
    };
    // A port is left out when it is the scheme's own: 80 with http in the second row, 443 with
    // https in the third, while 8443 stays. The second row also shows the domain turned to lower
    // case. In the last row the listen address gives its port to the URL but not its host, which
    // stays localhost.
    const row rows[] = {
        {{}, "http://abc.localhost:8080", "ws://localhost:8080"},
        {{"--listen", "0.0.0.0:80", "--domain", "Tunnel.Example.COM"},
         "http://abc.tunnel.example.com", "ws://tunnel.example.com"},
        {{"--public-scheme", "https", "--public-port", "443", "--domain", "t.example"},
         "https://abc.t.example", "wss://t.example"},
        {{"--public-scheme", "https", "--public-port", "8443"}, "https://abc.localhost:8443",
         "wss://localhost:8443"},
        {{"--listen", "[::1]:9000"}, "http://abc.localhost:9000", "ws://localhost:9000"},
    };
    for (const auto& r : rows) {
        const server_options options = parse(r.args);
        // The tunnel's name becomes a label in front of the domain, while clients connect to the
        // bare domain with ws or wss in place of http or https.
        EXPECT_EQ(public_url(options, "abc"), r.url);
        EXPECT_EQ(client_server_url(options), r.client_url);
    }
}

TEST(ServerOptions, UsageErrorsExitWithTwo) {
    // Several rows sit just outside a range: 1025 threads against a most of 1024, a probe timeout
    // of 3601, and a /33 prefix on an IPv4 address of 32 bits. The rows with /nonexistent paths
    // show that a missing file is already a usage error while parsing, before any server runs.
    const std::vector<std::string> cases[] = {
        {"--listen", "nowhere"},
        {"--max-body", "49283073"},  // one byte over 47 MiB
        {"--max-body", "-1"},
        {"--max-body", "1e6"},
        {"--public-scheme", "ftp"},
        {"--public-port", "0"},
        {"--request-timeout", "0"},
        {"--probe-timeout", "0"},
        {"--probe-timeout", "3601"},
        {"--threads", "0"},
        {"--threads", "1025"},
        {"--domain", "bad_name"},
        {"--domain", "a..b"},
        {"--tls-cert", "/nonexistent/cert.pem", "--tls-key", "/nonexistent/key.pem"},
        {"--allow-tokens", "/nonexistent/tokens"},
        {"--tenants", "/nonexistent/tenants.toml"},
        {"--trusted-proxy", "10.0.0.1/33"},
        {"--trusted-proxy", "fe80::1%eth0"},
        {"--no-such-option"},
        {"stray"},
    };
    for (const auto& args : cases) {
        auto parsed = parse_server_args(args);
        const auto* exit = std::get_if<cli_exit>(&parsed);
        // This has to be an assertion, as the next two lines read through the pointer. The same
        // pattern guards each later loop over refused arguments.
        ASSERT_NE(exit, nullptr) << args.front();
        EXPECT_EQ(exit->status, 2) << args.front();
        EXPECT_FALSE(exit->err.empty()) << args.front();
    }
}

TEST(ServerOptions, ATlsListenerHasHttpsPublicUrlsAndWssForClients) {
    // The files need only exist: they are read after the options are settled.
    const auto file = std::filesystem::path(::testing::TempDir()) /
                      ("vexor-options-test-" + std::to_string(::getpid()) + ".pem");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the first parse looks for it.
    std::ofstream(file) << "not read here\n";
    // Takes its list by value and appends the TLS pair to that copy, so the rows stay unchanged.
    // One file serves as both certificate and key, which passes because the contents are not
    // looked at here.
    auto with_tls = [&file](std::vector<std::string> args) {
        args.insert(args.end(), {"--tls-cert", file.string(), "--tls-key", file.string()});
        return args;
    };

    // Plain http is refused only because it was asked for by name. Without --public-scheme, the
    // first row below turns to https by itself. The result needs a variable of its own, because
    // exit points into it.
    auto refused = parse_server_args(with_tls({"--public-scheme", "http"}));
    const auto* exit = std::get_if<cli_exit>(&refused);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 2);
    EXPECT_EQ(exit->out, "");
    // The whole message is compared, so the option and value in front, the reason and the final
    // newline are all fixed by this test.
    EXPECT_EQ(exit->err,
              "--public-scheme http: the listener serves TLS (--tls-cert), so public URLs are "
              "https\n");

    struct row {
        std::vector<std::string> args;
        std::string_view url;
        std::string_view client_url;
    };
    // Port 8080 stays in the first row because it is not the port of https; the second row drops
    // 443. Naming https explicitly agrees with the listener and is accepted.
    const row rows[] = {
        {{}, "https://abc.localhost:8080", "wss://localhost:8080"},
        {{"--public-scheme", "https", "--public-port", "443"}, "https://abc.localhost",
         "wss://localhost"},
    };
    for (const auto& r : rows) {
        const server_options options = parse(with_tls(r.args));
        EXPECT_EQ(public_url(options, "abc"), r.url);
        EXPECT_EQ(client_server_url(options), r.client_url);
    }

    // Options made without the parser: clients still reach a TLS listener with wss.
    server_options unparsed = parse(with_tls({}));
    // Overwriting the scheme after parsing makes the two sources disagree. client_server_url must
    // then go by the TLS listener and still answer wss. The earlier table has the opposite case, a
    // public https scheme over a plain listener, which gives wss too, so either one is enough.
    unparsed.public_scheme = "http";
    EXPECT_EQ(client_server_url(unparsed), "wss://localhost:8080");
    std::filesystem::remove(file);
}

TEST(ServerOptions, HelpAndVersionExitWithZero) {
    // Both spellings of each flag are tried, and the text must be in out, not err.
    for (const std::string flag : {"--help", "-h", "--version", "-V"}) {
        auto parsed = parse_server_args({flag});
        const auto* exit = std::get_if<cli_exit>(&parsed);
        ASSERT_NE(exit, nullptr) << flag;
        EXPECT_EQ(exit->status, 0) << flag;
        EXPECT_FALSE(exit->out.empty()) << flag;
    }
    // The version is compared exactly, unlike the help text: version_line() and one newline,
    // nothing else.
    auto version = std::get<cli_exit>(parse_server_args({"--version"}));
    EXPECT_EQ(version.out, version_line() + "\n");
}

TEST(ServerOptions, EveryOptionShowsOnePlaceholderAndItsText) {
    // Maps compare whole, so an option added to the parser needs a row here, and a row whose
    // option is gone fails as well. Options that take no value have an empty placeholder.
    const std::map<std::string, std::string> expected = {
        {"-h,--help", ""},
        {"-V,--version", ""},
        {"--listen", "ADDR:PORT"},
        {"--domain", "NAME"},
        {"--public-scheme", "http|https"},
        {"--public-port", "N"},
        {"--tls-cert", "FILE"},
        {"--tls-key", "FILE"},
        {"--allow-tokens", "FILE"},
        {"--max-body", "BYTES"},
        {"--max-buffered", "BYTES"},
        {"--max-buffered-per-address", "BYTES"},
        {"--min-body-rate", "BYTES/S"},
        {"--request-timeout", "SECONDS"},
        {"--rewrite-host", ""},
        {"--hello-timeout", "SECONDS"},
        {"--head-timeout", "SECONDS"},
        {"--idle-timeout", "SECONDS"},
        {"--ping-interval", "SECONDS"},
        {"--probe-timeout", "SECONDS"},
        {"--name-length", "DIGITS"},
        {"--threads", "N"},
        {"--metrics", ""},
        {"--tenants", "FILE"},
        {"--proxy-protocol", ""},
        {"--trusted-proxy", "CIDR"},
        {"--redis", "URL"},
        {"--node-id", "NAME"},
        {"--internal-listen", "ADDR:PORT"},
        {"--advertise", "ADDR:PORT"},
        {"--cluster-secret-file", "FILE"},
        {"--inspect", ""},
        {"--inspect-keep", "N"},
        {"--inspect-memory", "BYTES"},
        {"--admin-secret-file", "FILE"},
    };
    // The help text is printed on failure, since a difference between two maps of this size is
    // hard to place without it.
    const auto help = std::get<cli_exit>(parse_server_args({"--help"}));
    EXPECT_EQ(test::help_placeholders(help.out), expected) << help.out;
}

TEST(ServerOptions, VisitorAddressesBehindABalancer) {
    const server_options plain = parse({});
    EXPECT_EQ(plain.edge.proxy, tenants::proxy_protocol::off);
    EXPECT_TRUE(plain.edge.trusted_proxies.empty());
    EXPECT_TRUE(plain.edge.tenants_file.empty());

    // Repeating --trusted-proxy adds to the set and does not replace it: both ranges are found
    // below. "::1" has no prefix length and stands for that one address.
    const server_options behind = parse({"--proxy-protocol", "--trusted-proxy", "10.0.0.0/8",
                                         "--trusted-proxy", "::1"});
    EXPECT_EQ(behind.edge.proxy, tenants::proxy_protocol::required);
    auto address = [](const char* text) {
        return tenants::to_peer_address(boost::asio::ip::make_address(text));
    };
    EXPECT_TRUE(behind.edge.trusted_proxies.contains(address("10.1.2.3")));
    EXPECT_TRUE(behind.edge.trusted_proxies.contains(address("::1")));
    EXPECT_FALSE(behind.edge.trusted_proxies.contains(address("11.0.0.1")));
}

TEST(ServerOptions, TimeoutsAreWholeSeconds) {
    // The six values all differ, so a number stored in the wrong field shows up as a mismatch.
    const server_options options =
        parse({"--request-timeout", "7", "--hello-timeout", "2", "--head-timeout", "3",
               "--idle-timeout", "4", "--ping-interval", "5", "--probe-timeout", "1"});
    EXPECT_EQ(options.request_timeout, std::chrono::seconds(7));
    EXPECT_EQ(options.hello_timeout, std::chrono::seconds(2));
    EXPECT_EQ(options.head_timeout, std::chrono::seconds(3));
    EXPECT_EQ(options.idle_timeout, std::chrono::seconds(4));
    EXPECT_EQ(options.ping_interval, std::chrono::seconds(5));
    EXPECT_EQ(options.probe_timeout, std::chrono::seconds(1));
}

TEST(ServerOptions, ThreadsAreCounted) {
    EXPECT_EQ(parse({"--threads", "1"}).threads, 1u);
    // Compared with the constant, so max_threads and the parser's limit cannot drift apart: 1024
    // is accepted and 1025 is among the usage errors.
    EXPECT_EQ(parse({"--threads", "1024"}).threads, max_threads);
}

TEST(ServerOptions, MaxBufferedTakesBytesOrBinaryUnits) {
    // The accepted range runs from 2^20 to 2^62 bytes. 4294967296GiB is 2^32 times 2^30, exactly
    // the most, and one GiB more is refused. 18014398509481984KiB is 2^54 times 2^10; in 64 bits
    // that product would wrap to 0, so the size has to be checked before multiplying. Units are
    // KiB, MiB and GiB in this exact case, directly after a whole number without sign, fraction or
    // space.
    const std::tuple<std::string, std::optional<std::uint64_t>> cases[] = {
        {"1048576", 1u << 20},
        {"1024KiB", 1u << 20},
        {"1MiB", 1u << 20},
        {"64MiB", 64u << 20},
        {"3GiB", std::uint64_t{3} << 30},
        {"4294967296GiB", std::uint64_t{1} << 62},  // the most
        {"1048575", std::nullopt},                  // one byte under the least
        {"1023KiB", std::nullopt},
        {"0GiB", std::nullopt},
        {"4294967297GiB", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"18014398509481984KiB", std::nullopt},  // 2^64 bytes: must not wrap around
        {"1.5GiB", std::nullopt},
        {"64MB", std::nullopt},
        {"64mib", std::nullopt},
        {"64 MiB", std::nullopt},
        {"MiB", std::nullopt},
        {"GiB1", std::nullopt},
        {"-1", std::nullopt},
        {"+2MiB", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        auto parsed = parse_server_args({"--max-buffered", text});
        if (expected) {
            ASSERT_TRUE(std::holds_alternative<server_options>(parsed)) << text;
            EXPECT_EQ(std::get<server_options>(parsed).max_buffered, *expected) << text;
        } else {
            const auto* exit = std::get_if<cli_exit>(&parsed);
            ASSERT_NE(exit, nullptr) << text;
            EXPECT_EQ(exit->status, 2) << text;
            // The message must name the option, so that a refusal for some unrelated reason does
            // not pass as the expected one.
            EXPECT_NE(exit->err.find("--max-buffered"), std::string::npos) << exit->err;
        }
    }
}

TEST(ServerOptions, InspectorIsOffUntilAskedAndItsBoundsNeedIt) {
    // std::get throws when the parser answered with a cli_exit, which fails the test at this point
    // without a separate check.
    const auto plain = std::get<server_options>(parse_server_args({}));
    EXPECT_FALSE(plain.inspect.enabled());
    const auto on = std::get<server_options>(
        parse_server_args({"--inspect", "--inspect-keep", "7", "--inspect-memory", "3MiB"}));
    EXPECT_TRUE(on.inspect.enabled());
    EXPECT_EQ(on.inspect.keep, 7u);
    EXPECT_EQ(on.inspect.memory, std::uint64_t{3} << 20);
    const auto defaults = std::get<server_options>(parse_server_args({"--inspect"}));
    // Asked for without bounds, the inspector gets 200 for keep and 256 MiB for memory.
    EXPECT_EQ(defaults.inspect.keep, 200u);
    EXPECT_EQ(defaults.inspect.memory, std::uint64_t{256} << 20);

    // The first three rows are refused for lack of --inspect. The others have it and fail on the
    // value: a keep of 0 or 100001, memory of 1023KiB or 2048GiB, a unit that is not binary, and a
    // secret file that does not exist.
    const std::vector<std::string> refused[] = {
        {"--inspect-keep", "5"},                // without --inspect
        {"--inspect-memory", "8MiB"},
        {"--admin-secret-file", "/"},
        {"--inspect", "--inspect-keep", "0"},
        {"--inspect", "--inspect-keep", "100001"},
        {"--inspect", "--inspect-memory", "1023KiB"},
        {"--inspect", "--inspect-memory", "2048GiB"},
        {"--inspect", "--inspect-memory", "64MB"},
        {"--inspect", "--admin-secret-file", "/no/such/file"},
    };
    for (const auto& args : refused) {
        const auto parsed = parse_server_args(args);
        const auto* exit = std::get_if<cli_exit>(&parsed);
        // The last argument is printed because several rows begin with the same --inspect.
        ASSERT_NE(exit, nullptr) << args.back();
        EXPECT_EQ(exit->status, 2) << args.back();
    }
}

TEST(ServerOptions, BodyPaceSharesPerAddressAndNameLength) {
    // Both byte options here take 0, and a share of a single byte passes, so the 1 MiB minimum of
    // --max-buffered does not apply to them. They do read the same units: 4KiB is 4096.
    EXPECT_EQ(parse({"--min-body-rate", "0"}).min_body_rate, 0u);
    EXPECT_EQ(parse({"--min-body-rate", "4KiB"}).min_body_rate, 4096u);
    EXPECT_EQ(parse({"--min-body-rate", "1GiB"}).min_body_rate, 1u << 30);
    EXPECT_EQ(parse({"--max-buffered-per-address", "64MiB"}).max_buffered_per_address, 64u << 20);
    EXPECT_EQ(parse({"--max-buffered-per-address", "1"}).max_buffered_per_address, 1u);
    EXPECT_EQ(parse({"--max-buffered-per-address", "0"}).max_buffered_per_address, 0u);
    EXPECT_EQ(parse({"--name-length", "12"}).name_length, 12u);
    EXPECT_EQ(parse({"--name-length", "32"}).name_length, 32u);
    // The rate stops somewhere below 2GiB, as 1GiB was accepted above, and names stop at 32
    // digits.
    const std::vector<std::string> refused[] = {
        {"--min-body-rate", "2GiB"},
        {"--min-body-rate", "-1"},
        {"--min-body-rate", "1KB"},
        {"--max-buffered-per-address", "1.5MiB"},
        {"--name-length", "33"},
        {"--name-length", "twelve"},
    };
    for (const auto& args : refused) {
        const auto parsed = parse_server_args(args);
        const auto* exit = std::get_if<cli_exit>(&parsed);
        ASSERT_NE(exit, nullptr) << args[0] << " " << args[1];
        EXPECT_EQ(exit->status, 2);
        EXPECT_NE(exit->err.find(args[0]), std::string::npos) << exit->err;
    }
    // Names shorter than those of earlier releases are for the test suite's builds only.
    const auto short_names = parse_server_args({"--name-length", "11"});
    // The least length is a build constant, so the expected answer depends on the build: 11 digits
    // must be accepted where the constant is below 12, and refused elsewhere.
    EXPECT_EQ(std::holds_alternative<server_options>(short_names), least_name_length < 12);
}

TEST(ServerOptions, LargestBodyIsAccepted) {
    // 49283072 is 47 << 20, which ties the constant to the number written out. A limit of 0 is
    // accepted as given and is not replaced by the default.
    EXPECT_EQ(parse({"--max-body", "49283072"}).max_body, largest_max_body);
    EXPECT_EQ(parse({"--max-body", "0"}).max_body, 0u);
}

}  // namespace
}  // namespace vexor::server

namespace vexor::server {
namespace {

// Starts from one complete and valid node, then takes away or spoils one part at a time to show
// that a partial cluster set-up is refused.
TEST(ServerOptions, ClusterNodeOptionsComeTogether) {
    const auto secret = std::filesystem::path(::testing::TempDir()) /
                        ("vexor-cluster-secret-" + std::to_string(::getpid()));
    std::ofstream(secret) << "s3cret\n";
    const std::string secret_file = secret.string();

    // The Redis URL carries its password after an empty user name and its database number as the
    // path: ":pw@" gives "pw" and "/1" gives 1. Port 0 is accepted for the internal listener,
    // while a row below refuses it for --advertise.
    const server_options node =
        parse({"--redis", "redis://:pw@10.0.0.9:6380/1", "--internal-listen", "127.0.0.1:0",
               "--cluster-secret-file", secret_file, "--node-id", "node-1.eu_west",
               "--advertise", "10.0.0.2:9000", "--metrics"});
    // Stops here if no cluster was set up, because the next lines read through node.redis.
    ASSERT_TRUE(node.clustered());
    EXPECT_EQ(node.redis->host, "10.0.0.9");
    EXPECT_EQ(node.redis->password, "pw");
    EXPECT_EQ(node.redis->database, 1u);
    EXPECT_EQ(node.internal_listen, (listen_address{"127.0.0.1", 0}));
    EXPECT_EQ(node.node_id, "node-1.eu_west");
    EXPECT_EQ(node.advertise, "10.0.0.2:9000");
    EXPECT_TRUE(node.metrics);

    // The node id defaults to the host name.
    const server_options named = parse({"--redis", "unix:/run/redis.sock", "--internal-listen",
                                        "127.0.0.1:7000", "--cluster-secret-file", secret_file});
    // The host name differs between machines, so the test checks that the default is a valid id
    // and not which one it is.
    EXPECT_TRUE(valid_node_id(named.node_id)) << named.node_id;

    // A single server has none of it.
    const server_options single = parse({});
    EXPECT_FALSE(single.clustered());
    EXPECT_FALSE(single.metrics);

    const std::vector<std::string> refused[] = {
        {"--redis", "redis://h:1", "--cluster-secret-file", secret_file},  // no internal listener
        {"--redis", "redis://h:1", "--internal-listen", "127.0.0.1:0"},    // no secret
        {"--internal-listen", "127.0.0.1:0"},                               // no --redis
        {"--node-id", "a"},
        {"--advertise", "127.0.0.1:9000"},
        {"--cluster-secret-file", secret_file},
        {"--redis", "http://h", "--internal-listen", "127.0.0.1:0", "--cluster-secret-file",
         secret_file},
        {"--redis", "redis://h:1", "--internal-listen", "127.0.0.1:0", "--cluster-secret-file",
         secret_file, "--node-id", "has space"},
        {"--redis", "redis://h:1", "--internal-listen", "127.0.0.1:0", "--cluster-secret-file",
         secret_file, "--advertise", "127.0.0.1:0"},
        {"--redis", "redis://h:1", "--internal-listen", "127.0.0.1:8080", "--cluster-secret-file",
         secret_file},  // the public port's own address
        {"--redis", "redis://h:1", "--internal-listen", "127.0.0.1:0", "--cluster-secret-file",
         "/nonexistent/secret"},
    };
    for (const auto& args : refused) {
        auto parsed = parse_server_args(args);
        const auto* exit = std::get_if<cli_exit>(&parsed);
        ASSERT_NE(exit, nullptr) << args[1];
        EXPECT_EQ(exit->status, 2) << args[1];
    }
    // Removed only after the loop: with the file gone earlier, rows naming it would be refused for
    // the missing secret and prove nothing about their own mistake.
    std::filesystem::remove(secret);
}

}  // namespace
}  // namespace vexor::server

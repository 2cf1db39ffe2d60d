// The tenants policy: loading files of 10,000 tenants, and the policy step's cost per request
// with no rules and with address rules, basic auth (a remembered credential) and rate limits.
#include "protocol/base64.hpp"
#include "server/tenants/password_hash.hpp"
#include "server/tenants/policy_file.hpp"
#include "server/tenants/tunnel_guard.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

namespace {

namespace asio = boost::asio;
namespace tenants = vexor::server::tenants;
using vexor::server::digest_of;
using vexor::server::hex_of;

const tenants::file_bounds bounds{std::uint64_t{47} << 20, 20};

// The token of tenant `i`, as its client would hold it.
std::string token_of(std::size_t i) {
    char text[64];  // 36 for the indexes used here
    std::snprintf(text, sizeof text, "%08zx-0000-4000-8000-%012zx", i, i);
    return text;
}

// A file of `count` tenants. Each has a name and a rate; one in ten (`every_key`: each) also has
// basic auth and address rules, and with `every_key` the other limits too. Every user has the
// same hash: hashing 10,000 passwords would only slow the set-up.
std::string tenants_file(std::size_t count, bool every_key) {
    static const std::string hash = tenants::hash_password("secret", {1, 8192});
    std::string text = "[defaults]\nopen = false\nrequests_per_second = 200\nburst = 400\n"
                       "max_body = \"47MiB\"\n\n";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        text += "[[tenant]]\ntoken_sha256 = \"" +
                hex_of(digest_of(token_of(i))) + "\"\nname = \"app-" + n +
                "\"\nrequests_per_second = 50\n";
        if (every_key || i % 10 == 0) {
            text += "basic_auth = [\"user" + n + ":" + hash + "\"]\nallow = [\"10." +
                    std::to_string(i % 256) + ".0.0/16\", \"2001:db8::/32\"]\n"
                    "deny = [\"10.0.0.1\"]\n";
        }
        if (every_key) text += "visitor_requests_per_second = 10\nmax_connections = 100\n";
        text += "\n";
    }
    return text;
}

void load_tenants_file(benchmark::State& state) {
    const std::string text = tenants_file(10'000, state.range(0) != 0);
    for (auto _ : state) {
        auto result = tenants::read_policy(text, bounds);
        if (!std::holds_alternative<std::shared_ptr<const tenants::policy_set>>(result)) {
            state.SkipWithError("the file was refused");
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(load_tenants_file)->ArgName("every_key")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The policy step as the pipeline runs it, awaited on the tunnel's thread: with `rules`, for a
// tenant of the 10,000 with basic auth, address rules and rates; without, for an unlisted token
// under an open [defaults] that sets nothing. The clock moves a second per request, so that
// every request is let through and the path measured is a visitor's usual one.
void admit_request(benchmark::State& state) {
    const bool rules = state.range(0) != 0;
    const std::string file = rules ? tenants_file(10'000, false) : "[defaults]\nopen = true\n";
    tenants::policy_source source(
        std::get<std::shared_ptr<const tenants::policy_set>>(tenants::read_policy(file, bounds)));
    tenants::password_checker checker;
    const std::string token = token_of(rules ? 40 : 1'000'000);
    tenants::clock_time now{};
    tenants::tunnel_guard guard(source, digest_of(token), "app-40", checker,
                                [&now] { return now += std::chrono::seconds(1); });
    const std::string authorization = "Basic " + vexor::protocol::base64_encode("user40:secret");
    tenants::request_facts facts;
    facts.visitor = tenants::to_peer_address(asio::ip::make_address("10.40.1.2"));
    facts.authorization = authorization;

    asio::io_context context(1);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            // The first request verifies the password; the rest find it remembered.
            co_await guard.admit(facts);
            for (auto _ : state) {
                auto admission = co_await guard.admit(facts);
                if (!std::holds_alternative<tenants::admitted>(admission)) {
                    state.SkipWithError("a request was refused");
                    break;
                }
            }
        },
        asio::detached);
    context.run();
}
BENCHMARK(admit_request)->ArgName("rules")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();

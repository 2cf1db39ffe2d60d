// Reaching the local application: the addresses tried for localhost, the resolver's answer first
// and the missing loopback after, looked up once per session however many connections ask.
#include "client/local_connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <vector>

namespace {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

const auto v4 = asio::ip::make_address("127.0.0.1");
const auto v6 = asio::ip::make_address("::1");

TEST(LocalEndpoints, ResolverOrderFirstThenTheLoopbackAddressesItLeftOut) {
    const auto other = asio::ip::make_address("127.0.1.1");
    struct row {
        const char* name;
        std::vector<tcp::endpoint> resolved;
        std::vector<tcp::endpoint> expected;
    };
    const std::vector<row> rows = {
        {"hosts file with 127.0.0.1 only", {{v4, 3000}}, {{v4, 3000}, {v6, 3000}}},
        {"hosts file with ::1 only", {{v6, 3000}}, {{v6, 3000}, {v4, 3000}}},
        {"both, IPv4 first", {{v4, 3000}, {v6, 3000}}, {{v4, 3000}, {v6, 3000}}},
        {"failed lookup", {}, {{v6, 3000}, {v4, 3000}}},
        {"another address kept in its place",
         {{other, 3000}, {v4, 3000}},
         {{other, 3000}, {v4, 3000}, {v6, 3000}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(vexor::client::local_endpoints(r.resolved, 3000), r.expected);
    }
}

void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

// Waits for `app`'s addresses and records what it was given, or the failure.
asio::awaitable<void> ask(vexor::client::local_app* app, std::vector<tcp::endpoint>* seen, bool* failed) {
    try {
        co_await app->resolve();
        *seen = app->endpoints();
    } catch (const std::runtime_error&) {
        *failed = true;
    }
}

// A stand-in resolver that counts its lookups and answers `answer` a turn of the event loop
// later, so that other connections start while a lookup runs. The first `failures` lookups throw.
struct counting_resolver {
    std::vector<tcp::endpoint> answer;
    int failures = 0;
    int lookups = 0;

    vexor::client::local_app::resolver get() {
        return [this](asio::any_io_executor executor,
                      std::uint16_t) -> asio::awaitable<std::vector<tcp::endpoint>> {
            const bool fail = lookups++ < failures;
            co_await asio::post(executor, asio::use_awaitable);
            if (fail) throw std::runtime_error("lookup failed");
            co_return answer;
        };
    }
};

TEST(LocalApp, LooksTheNameUpOnceForEveryConnectionOfTheSession) {
    struct row {
        const char* name;
        std::vector<tcp::endpoint> answer;
        std::vector<tcp::endpoint> expected;
    };
    const std::vector<row> rows = {
        {"resolver's answer", {{v4, 3000}}, {{v4, 3000}, {v6, 3000}}},
        // A failed lookup is not asked again: the loopback addresses serve the session.
        {"failed lookup", {}, {{v6, 3000}, {v4, 3000}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        asio::io_context ctx;
        counting_resolver resolver{r.answer};
        vexor::client::local_app app(ctx.get_executor(), 3000, resolver.get());
        EXPECT_TRUE(app.endpoints().empty());

        // Three connections at once, while the one lookup runs...
        std::vector<std::vector<tcp::endpoint>> seen(4);
        bool failed = false;
        for (int i = 0; i < 3; ++i) asio::co_spawn(ctx, ask(&app, &seen[i], &failed), rethrow);
        ctx.run();
        // ...and one long after it.
        asio::co_spawn(ctx, ask(&app, &seen[3], &failed), rethrow);
        ctx.restart();
        ctx.run();

        EXPECT_EQ(resolver.lookups, 1);
        EXPECT_FALSE(failed);
        for (const auto& addresses : seen) EXPECT_EQ(addresses, r.expected);
        EXPECT_EQ(app.endpoints(), r.expected);
    }
}

TEST(LocalApp, ALookupThatThrowsFailsItsCallerAndLeavesTheNextToAsk) {
    asio::io_context ctx;
    counting_resolver resolver{{{v6, 3000}}, 1};
    vexor::client::local_app app(ctx.get_executor(), 3000, resolver.get());
    std::vector<tcp::endpoint> first, second;
    bool first_failed = false, second_failed = false;
    asio::co_spawn(ctx, ask(&app, &first, &first_failed), rethrow);
    asio::co_spawn(ctx, ask(&app, &second, &second_failed), rethrow);
    ctx.run();

    EXPECT_EQ(resolver.lookups, 2);
    EXPECT_TRUE(first_failed);
    EXPECT_FALSE(second_failed);
    EXPECT_EQ(second, (std::vector<tcp::endpoint>{{v6, 3000}, {v4, 3000}}));
}

}  // namespace

// The registry's Lua scripts and the Redis connection, against a real redis-server.
#include "server/cluster/redis_connection.hpp"
#include "server/cluster/registry_scripts.hpp"

#include "redis_fixture.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace vexor::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::redis_process;
using testing::run_to_end;

constexpr auto timeout = 5s;

// A connection to the test's Redis, with shorthands for the registry's scripts.
class registry_test : public ::testing::Test {
protected:
    redis_process redis_;
    asio::io_context context_{1};

    // Runs `work` with an open connection, closed afterwards.
    template <class Work>
    void with_connection(Work work) {
        run_to_end(context_, [](redis_address address, Work work) -> asio::awaitable<bool> {
            auto opened = co_await redis_connection::open(co_await asio::this_coro::executor,
                                                          address, timeout);
            EXPECT_TRUE(opened) << opened.error().message();
            if (!opened) co_return false;
            co_await work(**opened);
            (*opened)->close();
            co_return true;
        }(redis_.address(), std::move(work)));
    }
};

// The helpers take the words of a command one by one: a braced list is built before the
// co_await (g++ 12, see common/asio_aliases.hpp).
asio::awaitable<redis_reply> send(redis_connection& redis, std::vector<std::string> command) {
    auto reply = co_await redis.call(std::move(command), timeout);
    EXPECT_TRUE(reply) << reply.error().message();
    co_return reply ? std::move(*reply) : redis_reply{};
}

template <class... Words>
asio::awaitable<redis_reply> call(redis_connection& redis, Words... words) {
    std::vector<std::string> command{std::string(words)...};
    co_return co_await send(redis, std::move(command));
}

// EVAL of `script` with `key_count` keys first among `words`.
template <class... Words>
asio::awaitable<redis_reply> eval(redis_connection& redis, std::string_view script,
                                  std::size_t key_count, Words... words) {
    std::vector<std::string> command{"EVAL", std::string(script), std::to_string(key_count),
                                     std::string(words)...};
    co_return co_await send(redis, std::move(command));
}

// The token digests of the tests' tunnels: what a claim carries besides the node.
constexpr std::string_view token_a = "aaaa";
constexpr std::string_view token_b = "bbbb";

asio::awaitable<redis_reply> claim(redis_connection& redis, std::string name, std::string node,
                                   std::string_view token = token_a) {
    co_return co_await eval(redis, registry::claim_script, 1, registry::tunnel_key(name), node,
                            "60000", registry::node_prefix, registry::moves_channel, name, token);
}

asio::awaitable<std::string> holder(redis_connection& redis, std::string name) {
    co_return (co_await call(redis, "HGET", registry::tunnel_key(name), "node")).text;
}

asio::awaitable<std::string> token_of(redis_connection& redis, std::string name) {
    co_return (co_await call(redis, "HGET", registry::tunnel_key(name), "token")).text;
}

TEST_F(registry_test, ClaimTakesAFreeNameOrOneHeldByTheSameNodeAndNamesAnyOtherHolder) {
    with_connection([](redis_connection& redis) -> asio::awaitable<void> {
        auto first = co_await claim(redis, "abc", "node-a");
        EXPECT_EQ(first.elements.size(), 1u);
        if (!(first.elements.size() == 1u)) co_return;
        EXPECT_EQ(first.elements[0].integer, 1);
        EXPECT_EQ(co_await holder(redis, "abc"), "node-a");
        const auto ttl = co_await call(redis, "PTTL", registry::tunnel_key("abc"));
        EXPECT_GT(ttl.integer, 0);
        EXPECT_LE(ttl.integer, 60000);

        // Claiming again from the holder keeps it (a node whose entry outlived its tunnel).
        EXPECT_EQ((co_await claim(redis, "abc", "node-a")).elements[0].integer, 1);

        // Another node learns the holder, and its heartbeat address once it has one.
        auto refused = co_await claim(redis, "abc", "node-b");
        EXPECT_GE(refused.elements.size(), 2u);
        if (refused.elements.size() < 2u) co_return;
        EXPECT_EQ(refused.elements[0].integer, 0);
        EXPECT_EQ(refused.elements[1].text, "node-a");
        EXPECT_TRUE(refused.elements.size() == 2 ||
                    refused.elements[2].what == redis_reply::kind::nil);
        co_await call(redis, "SET", registry::node_key("node-a"), "127.0.0.1:7001");
        refused = co_await claim(redis, "abc", "node-b");
        EXPECT_EQ(refused.elements.size(), 3u);
        if (!(refused.elements.size() == 3u)) co_return;
        EXPECT_EQ(refused.elements[2].text, "127.0.0.1:7001");
        EXPECT_EQ(co_await holder(redis, "abc"), "node-a");

        // A name held for another token is nobody else's to take, on any node, the holder's
        // own included.
        for (const char* node : {"node-a", "node-b"}) {
            auto taken = co_await claim(redis, "abc", node, token_b);
            EXPECT_EQ(taken.elements.size(), 1u);
            if (taken.elements.size() != 1u) co_return;
            EXPECT_EQ(taken.elements[0].integer, 2) << node;
        }
        EXPECT_EQ(co_await holder(redis, "abc"), "node-a");
        EXPECT_EQ(co_await token_of(redis, "abc"), token_a);
    });
}

TEST_F(registry_test, TakeOverMovesANameOnlyFromTheHolderItNames) {
    with_connection([](redis_connection& redis) -> asio::awaitable<void> {
        auto take_over = [&redis](std::string name, std::string from, std::string to,
                                  std::string_view token =
                                      token_a) -> asio::awaitable<long long> {
            co_return (co_await eval(redis, registry::take_over_script, 1,
                                     registry::tunnel_key(name), from, to, "60000",
                                     registry::moves_channel, name, token))
                .integer;
        };
        co_await claim(redis, "abc", "node-a");
        // Another token never moves it, even from the holder it names.
        EXPECT_EQ(co_await take_over("abc", "node-a", "node-b", token_b), 0);
        // Two nodes found node-a silent; the first to move the name wins, the second sees that
        // the name no longer names node-a.
        EXPECT_EQ(co_await take_over("abc", "node-a", "node-b"), 1);
        EXPECT_EQ(co_await take_over("abc", "node-a", "node-c"), 0);
        EXPECT_EQ(co_await holder(redis, "abc"), "node-b");
        // A name released meanwhile is simply taken.
        EXPECT_EQ(co_await take_over("gone", "node-a", "node-c"), 1);
        EXPECT_EQ(co_await holder(redis, "gone"), "node-c");
    });
}

TEST_F(registry_test, RefreshRenewsOwnNamesRestoresLostOnesAndLeavesOthers) {
    with_connection([](redis_connection& redis) -> asio::awaitable<void> {
        co_await claim(redis, "mine", "node-a");
        co_await claim(redis, "theirs", "node-b");
        co_await claim(redis, "forged", "node-a", token_b);
        co_await call(redis, "PEXPIRE", registry::tunnel_key("mine"), "1000");
        // "lost" is not in Redis at all, as after a restart of Redis; "forged" names this node
        // for another token than the one it has.
        auto renewed = co_await eval(redis, registry::refresh_script, 4,
                                     registry::tunnel_key("mine"), registry::tunnel_key("lost"),
                                     registry::tunnel_key("theirs"),
                                     registry::tunnel_key("forged"), "node-a", "60000", token_a,
                                     token_b, token_a, token_a);
        EXPECT_EQ(renewed.elements.size(), 4u);
        if (!(renewed.elements.size() == 4u)) co_return;
        EXPECT_EQ(renewed.elements[0].integer, 1);
        EXPECT_EQ(renewed.elements[1].integer, 2);
        EXPECT_EQ(renewed.elements[2].integer, 0);
        EXPECT_EQ(renewed.elements[3].integer, 0);
        EXPECT_GT((co_await call(redis, "PTTL", registry::tunnel_key("mine"))).integer, 1000);
        EXPECT_EQ(co_await holder(redis, "lost"), "node-a");
        EXPECT_EQ(co_await token_of(redis, "lost"), token_b);
        EXPECT_GT((co_await call(redis, "PTTL", registry::tunnel_key("lost"))).integer, 1000);
        EXPECT_EQ(co_await holder(redis, "theirs"), "node-b");
        EXPECT_EQ(co_await token_of(redis, "forged"), token_b);
    });
}

TEST_F(registry_test, ReleaseDeletesOnlyOwnNameAndAnnouncesIt) {
    with_connection([this](redis_connection& redis) -> asio::awaitable<void> {
        auto opened = co_await redis_connection::open(co_await asio::this_coro::executor,
                                                      redis_.address(), timeout);
        EXPECT_TRUE(opened);
        if (!opened) co_return;
        auto listener = *opened;
        std::vector<std::string> announced;
        listener->on_push([&announced](redis_reply message) {
            if (message.elements.size() == 3) announced.push_back(message.elements[2].text);
        });
        co_await call(*listener, "SUBSCRIBE", registry::moves_channel);

        auto release = [&redis](std::string name, std::string node) -> asio::awaitable<long long> {
            co_return (co_await eval(redis, registry::release_script, 1,
                                     registry::tunnel_key(name), node, registry::moves_channel,
                                     name))
                .integer;
        };
        co_await claim(redis, "abc", "node-a");
        EXPECT_EQ(co_await release("abc", "node-b"), 0);
        EXPECT_EQ(co_await holder(redis, "abc"), "node-a");
        EXPECT_EQ(co_await release("abc", "node-a"), 1);
        EXPECT_EQ((co_await call(redis, "EXISTS", registry::tunnel_key("abc"))).integer, 0);
        // A PING on the subscriber comes back after every message published before it.
        co_await call(*listener, "PING");
        // The claim of a free name and the release were both announced.
        EXPECT_EQ(announced, (std::vector<std::string>{"abc", "abc"}));
        listener->close();
    });
}

TEST_F(registry_test, OwnerNamesTheHolderAndItsAddressWhileItsHeartbeatLasts) {
    with_connection([](redis_connection& redis) -> asio::awaitable<void> {
        auto owner = [&redis](std::string name) -> asio::awaitable<redis_reply> {
            co_return co_await eval(redis, registry::owner_script, 1, registry::tunnel_key(name),
                                    registry::node_prefix);
        };
        EXPECT_EQ((co_await owner("abc")).what, redis_reply::kind::nil);
        co_await claim(redis, "abc", "node-a");
        auto dead = co_await owner("abc");
        EXPECT_GE(dead.elements.size(), 1u);
        if (dead.elements.size() < 1u) co_return;
        EXPECT_EQ(dead.elements[0].text, "node-a");
        EXPECT_TRUE(dead.elements.size() == 1 || dead.elements[1].what == redis_reply::kind::nil);
        co_await call(redis, "SET", registry::node_key("node-a"), "127.0.0.1:7001");
        auto live = co_await owner("abc");
        EXPECT_EQ(live.elements.size(), 2u);
        if (!(live.elements.size() == 2u)) co_return;
        EXPECT_EQ(live.elements[1].text, "127.0.0.1:7001");
    });
}

TEST_F(registry_test, PipelinedCallsGetTheirOwnRepliesAndErrorsAreReplies) {
    with_connection([](redis_connection& redis) -> asio::awaitable<void> {
        // Three calls in flight at once: each gets the reply to its own command.
        auto executor = co_await asio::this_coro::executor;
        std::vector<std::string> got(3);
        int done = 0;
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(executor,
                           [&, i]() -> asio::awaitable<void> {
                               auto reply = co_await call(redis, "ECHO", std::to_string(i));
                               got[i] = reply.text;
                               ++done;
                           },
                           [](std::exception_ptr failure) {
                               if (failure) ADD_FAILURE() << "an ECHO call threw";
                           });
        }
        // The three calls start, and queue their commands, before this one.
        co_await asio::post(executor, asio::use_awaitable);
        auto last = co_await call(redis, "ECHO", "last");
        EXPECT_EQ(last.text, "last");
        EXPECT_EQ(done, 3);
        EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2"}));
        auto wrong = co_await redis.call(std::vector<std::string>(1, "NOSUCHCOMMAND"), timeout);
        EXPECT_TRUE(wrong);
        if (!(wrong)) co_return;
        EXPECT_TRUE(wrong->is_error());
        EXPECT_TRUE(redis.is_open());
    });
}

TEST(redis_connection_test, OpeningAMissingSocketFails) {
    asio::io_context context(1);
    redis_address nowhere;
    nowhere.unix_path = "/nonexistent/redis.sock";
    const bool opened = run_to_end(context, [](redis_address address) -> asio::awaitable<bool> {
        auto opened = co_await redis_connection::open(co_await asio::this_coro::executor,
                                                      address, timeout);
        co_return static_cast<bool>(opened);
    }(nowhere));
    EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace vexor::server

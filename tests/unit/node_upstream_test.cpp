// Exchanges with another node: the reply's head read without its body, kept connections, a node
// that closed one, and one that never answers.
#include "server/cluster/node_upstream.hpp"

#include "redis_fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexor::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::run_to_end;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What a fake node does with one request on a connection: the reply it writes (none: it stays
// silent), and whether it closes the connection afterwards.
struct scripted {
    std::optional<std::string> reply;
    bool close_after = false;
};

// A node's internal listener that answers each request from a script, noting what it saw.
class fake_node {
public:
    explicit fake_node(asio::io_context& context)
        : acceptor_(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          closed_(context, std::chrono::steady_clock::time_point::max()),
          address_("127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port())) {}

    const std::string& address() const { return address_; }

    // The answers to the requests, in the order they come, whichever connection they come on.
    std::vector<scripted> script;
    int connections = 0;
    std::vector<std::string> request_lines;

    void start() {
        asio::co_spawn(acceptor_.get_executor(), accept(), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    }

    void stop() {
        acceptor_.close();
        for (auto& socket : open_) {
            boost::system::error_code ignored;
            socket->close(ignored);
        }
    }

    // Completes once the node has closed `count` connections after its reply.
    asio::awaitable<void> until_closed(int count) {
        while (closes_ < count) {
            closed_.expires_at(std::chrono::steady_clock::time_point::max());
            co_await closed_.async_wait(use_tuple);
        }
    }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
            if (ec) co_return;
            ++connections;
            auto shared = std::make_shared<tcp::socket>(std::move(socket));
            open_.push_back(shared);
            asio::co_spawn(acceptor_.get_executor(), serve(shared), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
        std::string in;
        for (;;) {
            auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(in),
                                                           "\r\n\r\n", use_tuple);
            if (ec) co_return;
            request_lines.push_back(in.substr(0, in.find("\r\n")));
            in.erase(0, n);
            const std::size_t turn = request_lines.size() - 1;
            if (turn >= script.size() || !script[turn].reply) co_return;  // silent: left open
            auto [write_ec, written] =
                co_await asio::async_write(*socket, asio::buffer(*script[turn].reply), use_tuple);
            if (write_ec) co_return;
            if (script[turn].close_after) {
                socket->close();
                ++closes_;
                closed_.cancel();
                co_return;
            }
        }
    }

    tcp::acceptor acceptor_;
    asio::steady_timer closed_;
    int closes_ = 0;
    const std::string address_;
    std::vector<std::shared_ptr<tcp::socket>> open_;
};

node_request request_to(const fake_node& node, std::string_view method, std::string_view head) {
    node_request request;
    request.address = node.address();
    request.method = method;
    request.head = head;
    request.connect_timeout = 5s;
    request.reply_timeout = 5s;
    request.idle_limit = 30s;
    request.max_head = 8192;
    return request;
}

std::string buffered(node_reply& reply) {
    const auto data = reply.upstream->buffer().data();
    return std::string(static_cast<const char*>(data.data()), data.size());
}

constexpr std::string_view get_head = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view post_head = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

class node_upstream_test : public ::testing::Test {
protected:
    asio::io_context context_{1};
    fake_node node_{context_};

    // Runs `work` against the node; the node and this thread's kept connections end afterwards,
    // so that nothing is left running.
    void run(std::function<asio::awaitable<void>()> work) {
        node_.start();
        run_to_end(context_, [](fake_node& node,
                                std::function<asio::awaitable<void>()> work) -> asio::awaitable<int> {
            co_await work();
            drop_kept_upstreams();
            node.stop();
            co_return 0;
        }(node_, std::move(work)));
    }

    asio::awaitable<std::optional<node_reply>> exchange(std::string_view method,
                                                        std::string_view head) {
        node_request request = request_to(node_, method, head);
        co_return co_await exchange_with_node(context_.get_executor(), request);
    }
};

TEST_F(node_upstream_test, TheReplysHeadIsReadAndItsBodyLeftInTheBuffer) {
    const std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 20000000\r\n\r\n";
    struct case_ {
        std::string_view method;
        std::string reply;
        unsigned status;
        bool keep_alive;
        std::uint64_t body_size;
    };
    const std::vector<case_> cases{
        {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, true, 5},
        {"GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, true, 0},
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 200, true, 0},
        {"GET", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x02hi",
         101, true, 0},
        {"GET", "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 404,
         false, 0},
        // Larger than a reply parser takes by default: the body is passed on, never held.
        {"GET", big, 200, true, 20000000},
    };
    for (const auto& c : cases) node_.script.push_back({c.reply, true});
    run([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            const std::string head = std::string(c.method) + " /a HTTP/1.1\r\nHost: x\r\n\r\n";
            auto reply = co_await exchange(c.method, head);
            EXPECT_TRUE(reply) << c.reply;
            if (!reply) continue;
            EXPECT_EQ(reply->status, c.status) << c.reply;
            EXPECT_EQ(reply->keep_alive, c.keep_alive) << c.reply;
            EXPECT_EQ(reply->body_size, c.body_size) << c.reply;
            EXPECT_EQ(reply->head_size, c.reply.find("\r\n\r\n") + 4) << c.reply;
            // All the node sent is there to pass on, head first.
            EXPECT_EQ(buffered(*reply), c.reply);
        }
    });
}

TEST_F(node_upstream_test, RepliesThatDoNotAnnounceTheirLengthOrAreNotHttpAreRefused) {
    const std::vector<std::string> replies{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\n\r\nuntil the end",
        "SSH-2.0-OpenSSH\r\n\r\n",
    };
    for (const auto& reply : replies) node_.script.push_back({reply, true});
    run([&]() -> asio::awaitable<void> {
        for (const auto& reply : replies) {
            EXPECT_FALSE(co_await exchange("GET", get_head)) << reply;
        }
    });
}

TEST_F(node_upstream_test, AKeptConnectionCarriesTheNextExchange) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    node_.script = {{ok}, {ok}, {ok}};
    run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            auto reply = co_await exchange(i == 1 ? "POST" : "GET", i == 1 ? post_head : get_head);
            EXPECT_TRUE(reply);
            if (!reply) co_return;
            reply->upstream->buffer().consume(reply->head_size + reply->body_size);
            keep_upstream(std::move(reply->upstream));
        }
    });
    EXPECT_EQ(node_.connections, 1);
    EXPECT_EQ(node_.request_lines.size(), 3u);
}

TEST_F(node_upstream_test, AConnectionTheNodeClosedIsReplacedAndOnlyARepeatableRequestIsResent) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Each first reply is followed by the node closing the connection while it idles here.
    node_.script = {{ok, true}, {ok}, {ok, true}, {ok}};
    run([&]() -> asio::awaitable<void> {
        auto keep = [](std::optional<node_reply>& reply) {
            reply->upstream->buffer().consume(reply->head_size + reply->body_size);
            keep_upstream(std::move(reply->upstream));
        };
        auto first = co_await exchange("GET", get_head);
        EXPECT_TRUE(first);
        if (!first) co_return;
        keep(first);
        co_await node_.until_closed(1);
        // A GET goes on the kept connection, finds it closed and goes again on a new one.
        auto again = co_await exchange("GET", get_head);
        EXPECT_TRUE(again);
        if (!again) co_return;
        EXPECT_EQ(again->status, 200u);
        keep(again);
        auto third = co_await exchange("GET", get_head);
        EXPECT_TRUE(third);
        if (!third) co_return;
        keep(third);
        co_await node_.until_closed(2);
        // A POST is not sent on a connection the node has closed: it goes once, on a new one.
        auto post = co_await exchange("POST", post_head);
        EXPECT_TRUE(post);
    });
    EXPECT_EQ(node_.connections, 3);
    EXPECT_EQ(node_.request_lines,
              (std::vector<std::string>{"GET /a HTTP/1.1", "GET /a HTTP/1.1", "GET /a HTTP/1.1",
                                        "POST /a HTTP/1.1"}));
}

TEST_F(node_upstream_test, ARequestThatMayNotBeRepeatedIsNotSentTwice) {
    // The node takes the POST on a fresh connection and closes it without a word.
    node_.script = {{"", true}};
    run([&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await exchange("POST", post_head));
    });
    EXPECT_EQ(node_.connections, 1);
    EXPECT_EQ(node_.request_lines.size(), 1u);
}

TEST_F(node_upstream_test, ANodeThatDoesNotAnswerIsGivenUpAtTheDeadline) {
    node_.script = {{std::nullopt}};
    run([&]() -> asio::awaitable<void> {
        node_request request = request_to(node_, "GET", get_head);
        request.reply_timeout = 200ms;
        // The watchdog ends the wait: without it this would wait for ever.
        EXPECT_FALSE(co_await exchange_with_node(context_.get_executor(), request));
    });
    EXPECT_EQ(node_.request_lines.size(), 1u);
}

TEST_F(node_upstream_test, ANodeThatIsNotListeningCannotBeReached) {
    node_.stop();
    run([&]() -> asio::awaitable<void> {
        node_request request = request_to(node_, "GET", get_head);
        EXPECT_FALSE(co_await exchange_with_node(context_.get_executor(), request));
    });
}

}  // namespace
}  // namespace vexor::server

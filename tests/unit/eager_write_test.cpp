// Writing at once what the socket takes and awaiting the rest: every byte in order, the count of
// what was written, and the failure of a connection the peer has reset.
#include "common/eager_write.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vexor {
namespace {

using asio::ip::tcp;

// Both ends of one loopback TCP connection. The context is declared first, so it is destroyed
// after the sockets that use it.
struct socket_pair {
    asio::io_context context;
    tcp::socket ours{context};
    tcp::socket peer{context};

    socket_pair() {
        // Port 0 lets the system pick a free port. The connect completes against the listen queue,
        // so one thread can connect first and accept afterwards.
        tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
        ours.connect(acceptor.local_endpoint());
        peer = acceptor.accept();
        // A full send buffer now gives would_block instead of stalling the thread. The peer stays
        // blocking, so a plain read on it waits for its bytes.
        ours.non_blocking(true);
    }
};

TEST(EagerWrite, WhatTheSocketTakesGoesAtOnce) {
    socket_pair pair;
    eager_write out("head:", "body");
    EXPECT_FALSE(out.now(pair.ours));
    EXPECT_TRUE(out.done());
    EXPECT_EQ(out.written(), 9u);
    std::string got(9, '\0');
    asio::read(pair.peer, asio::buffer(got));
    EXPECT_EQ(got, "head:body");
}

TEST(EagerWrite, TheRestIsAwaitedAndArrivesInOrder) {
    socket_pair pair;
    const std::string head(1000, 'h');
    std::string body(16 << 20, '\0');  // far more than a socket's buffer
    // The pattern repeats every 23 bytes, so a lost or repeated block of a power-of-two size would
    // shift it and show in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    eager_write out(head, body);
    EXPECT_FALSE(out.now(pair.ours));
    ASSERT_FALSE(out.done());
    EXPECT_GT(out.written(), 0u);

    int waits = 0;
    // Starts as an error, so a coroutine that never finishes fails the check below.
    error_code written_ec = asio::error::would_block;
    asio::co_spawn(
        pair.context,
        [&]() -> asio::awaitable<void> {
            written_ec = co_await out.rest(pair.ours, [&waits] { ++waits; });
        },
        asio::detached);
    std::string got(head.size() + body.size(), '\0');
    // Reader and writer must share the run: a blocking read here would wait for bytes that only
    // the coroutine can send.
    asio::async_read(pair.peer, asio::buffer(got), [](error_code, std::size_t) {});
    pair.context.run();
    EXPECT_FALSE(written_ec) << written_ec.message();
    EXPECT_TRUE(out.done());
    EXPECT_GE(waits, 1);
    EXPECT_EQ(out.written(), got.size());
    EXPECT_TRUE(got == head + body) << "the bytes arrived changed";
}

TEST(EagerWrite, AResetConnectionFailsAtOnceWithNothingWritten) {
    socket_pair pair;
    // Lingering for zero seconds makes close send a reset instead of an orderly end.
    pair.peer.set_option(asio::socket_base::linger(true, 0));
    pair.peer.close();  // a reset
    pair.ours.wait(tcp::socket::wait_read);
    eager_write out("GET / HTTP/1.1\r\n\r\n", "");
    EXPECT_TRUE(out.now(pair.ours));
    EXPECT_EQ(out.written(), 0u);
}

}  // namespace
}  // namespace vexor

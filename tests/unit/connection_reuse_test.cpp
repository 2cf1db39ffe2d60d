// When a request may go again on a fresh connection, and which idle connections can carry one.
#include "common/connection_reuse.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <string_view>

namespace vexor {
namespace {

using asio::ip::tcp;

TEST(SendAgain, OnlyWhenNothingWasWrittenOrAnIdempotentRequestGotNoReply) {
    struct row {
        std::string_view method;
        std::size_t written;
        bool reply_started;
        bool expected;
    };
    const row rows[] = {
        {"POST", 0, false, true},   // nothing left this end
        {"PATCH", 0, false, true},
        {"GET", 120, false, true},  // idempotent, the peer closed without a byte of reply
        {"HEAD", 120, false, true},
        {"PUT", 120, false, true},
        {"DELETE", 120, false, true},
        {"OPTIONS", 120, false, true},
        {"TRACE", 120, false, true},
        {"POST", 120, false, false},  // may have been acted on
        {"PATCH", 120, false, false},
        {"get", 120, false, false},  // methods are case-sensitive: not the idempotent GET
        {"GET", 120, true, false},   // a reply had begun
    };
    for (const auto& r : rows) {
        EXPECT_EQ(may_send_again(r.method, r.written, r.reply_started), r.expected)
            << r.method << " written=" << r.written << " started=" << r.reply_started;
    }
}

TEST(SendAgain, OnlyTheErrorsOfAClosedConnectionShowThePeerGone) {
    for (const error_code ec :
         {error_code(http::error::end_of_stream), error_code(asio::error::eof),
          error_code(asio::error::connection_reset), error_code(asio::error::broken_pipe),
          error_code(asio::error::connection_aborted)}) {
        EXPECT_TRUE(is_connection_gone(ec)) << ec.message();
    }
    for (const error_code ec :
         {error_code(asio::error::timed_out), error_code(http::error::bad_version),
          error_code(asio::error::operation_aborted)}) {
        EXPECT_FALSE(is_connection_gone(ec)) << ec.message();
    }
}

TEST(IdleConnection, UsableUntilThePeerClosesItOrSendsSomething) {
    asio::io_context context;
    tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    auto connected = [&] {
        tcp::socket ours(context);
        ours.connect(acceptor.local_endpoint());
        tcp::socket peer = acceptor.accept();
        return std::pair(std::move(ours), std::move(peer));
    };

    auto [quiet, quiet_peer] = connected();
    EXPECT_TRUE(idle_connection_usable(quiet));

    // What the peer did arrives a moment later: awaited before the check, which never waits.
    auto [spoken_to, talker] = connected();
    asio::write(talker, asio::buffer(std::string_view("HTTP/1.1 408 Request Timeout\r\n\r\n")));
    spoken_to.wait(tcp::socket::wait_read);
    EXPECT_FALSE(idle_connection_usable(spoken_to));

    auto [left, leaver] = connected();
    leaver.close();
    left.wait(tcp::socket::wait_read);
    EXPECT_FALSE(idle_connection_usable(left));
}

}  // namespace
}  // namespace vexor

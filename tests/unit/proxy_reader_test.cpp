// Reading a PROXY header off a real loopback connection: the header and not a byte more, however
// it is split, and nothing for what is no header.
#include "server/tenants/proxy_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace vexor::server::tenants {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// HAProxy 2.6's send-proxy-v2 from 127.0.0.1:54148, and its health check (LOCAL).
const std::string haproxy_v4 = unhex("0d0a0d0a000d0a515549540a2111000c7f0000017f000001d384a231");
const std::string haproxy_check = unhex("0d0a0d0a000d0a515549540a20000000");
constexpr std::string_view request = "GET / HTTP/1.1\r\nHost: a.localhost\r\n\r\n";

struct outcome {
    proxied header;
    std::string after;  // what the connection still held after the header
};

// Sends `pieces` one write at a time, then the request, and reads the header at the other end.
outcome read_through_socket(const std::vector<std::string>& pieces) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket sender(io);
    sender.connect(acceptor.local_endpoint());
    boost::beast::tcp_stream receiver(acceptor.accept());
    for (const std::string& piece : pieces) asio::write(sender, asio::buffer(piece));
    asio::write(sender, asio::buffer(request));
    sender.shutdown(tcp::socket::shutdown_send);

    auto header = asio::co_spawn(io, read_proxy_header(receiver, std::chrono::seconds(10)),
                                 asio::use_future);
    io.run();
    outcome out{header.get(), {}};
    boost::system::error_code ec;
    std::string rest(1024, '\0');
    const std::size_t n = asio::read(receiver.socket(), asio::buffer(rest), ec);
    out.after = rest.substr(0, n);
    return out;
}

TEST(ProxyReader, TakesTheHeaderAndNothingAfterIt) {
    const auto visitor = asio::ip::make_address("127.0.0.1");
    const std::tuple<std::vector<std::string>, std::optional<asio::ip::address>> cases[] = {
        {{haproxy_v4}, visitor},
        {{haproxy_v4.substr(0, 3), haproxy_v4.substr(3, 14), haproxy_v4.substr(17)}, visitor},
        {{haproxy_check}, std::nullopt},
        {{"PROXY TCP4 203.0.113.7 192.0.2.1 56324 443\r\n"},
         asio::ip::make_address("203.0.113.7")},
        {{"PROXY TCP6 2001:db8::7 ", "2001:db8::1 0 443\r\n"},
         asio::ip::make_address("2001:db8::7")},
        {{"PROXY UNKNOWN\r\n"}, std::nullopt},
    };
    for (const auto& [pieces, source] : cases) {
        const outcome got = read_through_socket(pieces);
        EXPECT_TRUE(got.header.valid) << pieces.front();
        EXPECT_EQ(got.header.source, source) << pieces.front();
        EXPECT_EQ(got.after, request) << pieces.front();
    }
}

TEST(ProxyReader, WhatIsNoHeaderIsRefused) {
    const std::vector<std::string> cases[] = {
        {},  // the request alone
        {"PROXY TCP4 203.0.113.7\r\n"},
        {"PROXY TCP4 203.0.113.7 192.0.2.1 56324 443 and more than a header holds" +
         std::string(64, ' ') + "\r\n"},
        {haproxy_v4.substr(0, 14) + "\x10\x00"},  // longer than any header accepted
    };
    for (const auto& pieces : cases) {
        EXPECT_FALSE(read_through_socket(pieces).header.valid)
            << (pieces.empty() ? "" : pieces.front());
    }
}

}  // namespace
}  // namespace vexor::server::tenants

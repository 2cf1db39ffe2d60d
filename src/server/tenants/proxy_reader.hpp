// Reading the PROXY protocol header off a new public connection, byte-exact: what follows it is
// the connection's own, for TLS or HTTP to read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <optional>

namespace vexor::server::tenants {

/// What a connection's PROXY header said: whether there was a valid one, and the visitor's
/// address when it gives one (else the socket's peer is the visitor).
struct proxied {
    bool valid = false;
    std::optional<boost::asio::ip::address> source;
};

/// Reads one header from `stream`, taking no byte past it, within `timeout`; invalid when the
/// connection sends something else, ends, or is too slow.
boost::asio::awaitable<proxied> read_proxy_header(boost::beast::tcp_stream& stream,
                                                  std::chrono::seconds timeout);

}  // namespace vexor::server::tenants

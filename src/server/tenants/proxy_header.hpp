// The PROXY protocol header that a balancer sends ahead of a connection's own bytes to say whose
// connection it relays: version 1 (text) and version 2 (binary), as HAProxy's send-proxy and
// send-proxy-v2 write them.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

namespace vexor::server::tenants {

/// Longest version 1 header, its line end included.
inline constexpr std::size_t max_proxy_v1_header = 107;
/// Longest version 2 header accepted: its 16 fixed bytes and up to 4080 of addresses and TLVs.
inline constexpr std::size_t max_proxy_v2_header = 4096;

/// The bytes so far are the start of a header: read more, up to max_proxy_v2_header in all.
struct proxy_need_more {
    bool operator==(const proxy_need_more&) const = default;
};

/// Not a PROXY header, or one that breaks the protocol's rules: close the connection.
struct proxy_invalid {
    bool operator==(const proxy_invalid&) const = default;
};

/// A whole header of `length` bytes; the connection's own bytes follow it. `source` is the
/// visitor's address and port; nothing when the header says the connection is the balancer's
/// own or of no TCP family (version 2 LOCAL, an unspecified family or transport, UNIX sockets;
/// version 1 UNKNOWN), in which case the socket's peer is the address.
struct proxy_header {
    std::optional<boost::asio::ip::tcp::endpoint> source;
    std::size_t length = 0;

    bool operator==(const proxy_header&) const = default;
};

using proxy_parse = std::variant<proxy_need_more, proxy_invalid, proxy_header>;

/// Reads the header at the start of `bytes`, the first bytes a connection received. Addresses and
/// TLVs after a version 2 address block are skipped; a version 2 header over
/// max_proxy_v2_header, a version 1 line over max_proxy_v1_header, a datagram transport and
/// anything but the two signatures are invalid.
proxy_parse parse_proxy_header(std::string_view bytes);

}  // namespace vexor::server::tenants

// The WebSocket connection to the tunnel server: URL parsing, name resolution, TCP, TLS and the
// opening handshake, behind one small interface that hides whether TLS is in use.
#pragma once

#include "common/outgoing_message.hpp"
#include "common/websocket_stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vexor::client {

/// Where and how to connect, as read from a tunnel URL.
struct tunnel_target {
    enum class transport { plain, tls, unsupported };
    transport kind = transport::plain;
    std::string host;         // what to resolve: a name or an address, without IPv6 brackets
    bool host_is_name = true; // false for an IP literal (no SNI then)
    std::string port;         // decimal, explicit or the scheme's default
    std::string host_header;  // host[:port] as the URL writes it
    std::string target;       // path and query as written, "/" for an empty path
    bool operator==(const tunnel_target&) const = default;
};

/// Reads `url` (the tunnel URL: server URL plus "/ws"). Fails for a URL that does not parse, has
/// no host or an out-of-range port, and for a scheme other than ws/wss without an explicit port;
/// with an explicit port such a scheme yields transport::unsupported, which fails after connect.
boost::system::result<tunnel_target> parse_tunnel_url(std::string_view url);

/// What one read from the tunnel produced.
enum class read_outcome {
    text,           // bytes of a text message
    binary,         // bytes of a binary message
    closed,         // the server closed the WebSocket (close frame)
    end_of_stream,  // the connection ended without a close frame
    failed,         // any other read error
};

/// The outcome of `piece`, a read from the tunnel.
read_outcome outcome_of(const websocket_read& piece);

/// An established tunnel WebSocket. Used only from the thread of the executor it was connected
/// on; at most one read and one write may be outstanding at a time.
class tunnel_socket {
public:
    virtual ~tunnel_socket() = default;

    /// Reads some bytes of the current message into `into`. A message over the size limit
    /// (max_server_message) fails.
    virtual boost::asio::awaitable<websocket_read> read_some(boost::asio::mutable_buffer into) = 0;

    /// Sends each of `messages` as its own text message, in order, the small ones in one write
    /// where they fit, a large body as fragments (write_message). Returns the first failure; the
    /// messages after it are not sent.
    virtual boost::asio::awaitable<boost::system::error_code> write_messages(
        std::span<const outgoing_message> messages) = 0;

    /// Closes the TCP socket at once, ending any operation in progress; no close frame is sent.
    virtual void close() = 0;

    /// True once close() was called.
    virtual bool closed_by_client() const = 0;
};

/// Connects to `tunnel_url`: resolves, tries each address in order, runs TLS for wss (server
/// name and certificate verified against the system's trust store) and the WebSocket opening
/// handshake. The stream lives on `executor`, the session's.
boost::asio::awaitable<boost::system::result<std::shared_ptr<tunnel_socket>>> connect_tunnel(
    boost::asio::any_io_executor executor, std::string_view tunnel_url);

}  // namespace vexor::client

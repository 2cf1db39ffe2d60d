// Opening the tunnel WebSocket over TCP or TLS: the URL, the name lookup, the TLS handshake, and
// the WebSocket stream both programs speak with the client's settings.
#include "client/tunnel_connection.hpp"

#include "client/client_error.hpp"
#include "common/asio_aliases.hpp"
#include "common/websocket_stream.hpp"
#include "protocol/limits.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/ssl.h>

#include <charconv>
#include <utility>

namespace vexor::client {

namespace {

// A port as written in the URL; Boost.URL's port_number() would wrap values above 65535.
bool valid_port(std::string_view text) {
    // from_chars takes digits alone for an unsigned value, so a sign or a space fails, as does
    // empty text. "80x" stops before the end of the text, and "65536" parses but exceeds the
    // range; both are refused.
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value <= 65535;
}

// The tunnel stream over TCP or TLS, with its TLS context where there is one.
class socket_impl final : public tunnel_socket {
public:
    // `tls` is null for a plain connection.
    socket_impl(std::shared_ptr<asio::ssl::context> tls, std::unique_ptr<byte_stream> transport)
        : tls_(std::move(tls)), ws_(std::move(transport)) {}

    // Not part of tunnel_socket: connect_tunnel needs the concrete stream for the opening
    // handshake, before it hands the socket out through the interface.
    websocket_stream& stream() { return ws_; }

    asio::awaitable<websocket_read> read_some(asio::mutable_buffer into) override {
        return ws_.read_some(into);
    }

    asio::awaitable<error_code> write_messages(
        std::span<const outgoing_message> messages) override {
        return ws_.write_messages(messages, [] { return true; });
    }

    void close() override {
        // Set before the abort, so that code resumed by the aborted operation already finds
        // closed_by_client() true.
        closed_ = true;
        ws_.abort();
    }

    bool closed_by_client() const override { return closed_; }

private:
    // Declared before ws_ because members are destroyed in reverse order.
    std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
    websocket_stream ws_;
    bool closed_ = false;
};

// The opening handshake with the settings of every tunnel connection.
asio::awaitable<error_code> websocket_handshake(websocket_stream& ws, const tunnel_target& target) {
    ws.configure(relay_settings(protocol::max_server_message));  // anything larger: a read error
    co_return co_await ws.handshake(target.host_header, target.target, user_agent::omitted);
}

// The TLS client settings: the system's trust store, the URL's host as server name.
error_code configure_tls(asio::ssl::context& context, const tunnel_target& target) {
    error_code ec;
    context.set_default_verify_paths(ec);
    if (ec) return ec;
    context.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return ec;
    // verify_peer checks the certificate chain only; this callback also ties the certificate to
    // the host in the URL. Without it, a valid certificate for another host would be accepted.
    context.set_verify_callback(asio::ssl::host_name_verification(target.host), ec);
    return ec;
}

}  // namespace

read_outcome outcome_of(const websocket_read& piece) {
    // The text flag is consulted only for a read without error.
    if (!piece.error) return piece.text ? read_outcome::text : read_outcome::binary;
    if (piece.error == websocket::error::closed) return read_outcome::closed;
    if (piece.error == asio::error::eof) return read_outcome::end_of_stream;
    return read_outcome::failed;
}

boost::system::result<tunnel_target> parse_tunnel_url(std::string_view url) {
    // A scheme is required: "example.com/ws" fails here, while "localhost:8080/ws" parses with
    // "localhost" as its scheme and is refused below for having no host.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return make_error_code(client_error::invalid_url);
    // A view into the characters of `url`; the target's fields are strings of their own, so the
    // result does not depend on `url` afterwards.
    const boost::urls::url_view& u = *parsed;

    tunnel_target target;
    if (u.host_type() == boost::urls::host_type::none || u.encoded_host().empty())
        return make_error_code(client_error::no_host);

    const bool explicit_port = u.has_port() && !u.port().empty();
    if (explicit_port && !valid_port(u.port())) return make_error_code(client_error::invalid_port);

    switch (u.scheme_id()) {
        case boost::urls::scheme::ws:
            target.kind = tunnel_target::transport::plain;
            target.port = "80";
            break;
        case boost::urls::scheme::wss:
            target.kind = tunnel_target::transport::tls;
            target.port = "443";
            break;
        default:
            if (!explicit_port) return make_error_code(client_error::unsupported_scheme);
            target.kind = tunnel_target::transport::unsupported;
            break;
    }
    if (explicit_port) target.port = u.port();

    target.host = u.host_address();
    target.host_is_name = u.host_type() == boost::urls::host_type::name;
    target.host_header = u.encoded_host_and_port();
    target.target = u.encoded_target();
    if (target.target.empty() || target.target.front() != '/') target.target.insert(0, "/");
    return target;
}

asio::awaitable<boost::system::result<std::shared_ptr<tunnel_socket>>> connect_tunnel(
    asio::any_io_executor executor, std::string_view tunnel_url) {
    // Parsed before the first suspension and not used again: the characters behind `tunnel_url`
    // need to live only until the coroutine has started.
    auto parsed = parse_tunnel_url(tunnel_url);
    if (!parsed) co_return parsed.error();
    const tunnel_target target = std::move(*parsed);

    asio::ip::tcp::resolver resolver(executor);
    auto [resolve_ec, addresses] =
        co_await resolver.async_resolve(target.host, target.port, use_tuple);
    if (resolve_ec) co_return resolve_ec;
    if (addresses.empty()) co_return make_error_code(client_error::no_address);

    // The stream lives on the session's executor, where its reader and writer run: one thread,
    // so its operations need no strand.
    beast::tcp_stream tcp(executor);
    // Fails only when no address in the list accepts the connection.
    auto [connect_ec, endpoint] = co_await tcp.async_connect(addresses, use_tuple);
    (void)endpoint;
    if (connect_ec) co_return connect_ec;

    switch (target.kind) {
        case tunnel_target::transport::unsupported:
            // Reported only once TCP is up, so a host that cannot be resolved or reached yields
            // that error instead.
            co_return make_error_code(client_error::unsupported_scheme);

        case tunnel_target::transport::plain: {
            auto socket =
                std::make_shared<socket_impl>(nullptr, make_byte_stream(std::move(tcp)));
            // On failure the only owner of the socket goes away with this coroutine, and the
            // connection with it.
            if (auto ec = co_await websocket_handshake(socket->stream(), target)) co_return ec;
            co_return std::shared_ptr<tunnel_socket>(std::move(socket));
        }

        case tunnel_target::transport::tls: {
            auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
            // Must come before the stream is made: a TLS stream copies the verify mode and
            // callback from its context at creation, so later changes would not reach it.
            if (auto ec = configure_tls(*context, target)) co_return ec;
            beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), *context);
            // Server name indication carries names only, never addresses.
            if (target.host_is_name &&
                !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
                // The call returns 0 on failure and leaves the reason in OpenSSL's error queue,
                // from which it is taken here.
                co_return error_code(static_cast<int>(::ERR_get_error()),
                                     asio::error::get_ssl_category());
            }
            // Certificate and host name are checked during this handshake, so the WebSocket
            // request is not sent to a server that fails them.
            auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
            if (tls_ec) co_return tls_ec;
            // The socket shares ownership of the context, which would otherwise end with this
            // coroutine while the stream still refers to it.
            auto socket = std::make_shared<socket_impl>(context, make_byte_stream(std::move(tls)));
            if (auto ec = co_await websocket_handshake(socket->stream(), target)) co_return ec;
            co_return std::shared_ptr<tunnel_socket>(std::move(socket));
        }
    }
    // Each enumerator returns above; this covers the path past the switch.
    co_return make_error_code(client_error::unsupported_scheme);
}

}  // namespace vexor::client

// Tunnel messages: the ten variants and their exact JSON text, shared by client and server.
#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vexor::protocol {

/// Ordered (name, value) pairs; a name may repeat and the order is kept.
using header_list = std::vector<std::pair<std::string, std::string>>;

/// First message of every connection: the client's token and the local port it forwards to.
struct ClientHello {
    std::string token;
    std::uint16_t local_port = 0;
    bool operator==(const ClientHello&) const = default;
};
/// The server's answer to ClientHello: the tunnel's public URL.
struct ServerHello {
    std::string public_url;
    bool operator==(const ServerHello&) const = default;
};
/// One relayed HTTP request; `path` carries the query string, `body_b64` the Base64 body.
struct ProxyRequest {
    std::string request_id;
    std::string method;
    std::string path;
    header_list headers;
    std::string body_b64;
    bool operator==(const ProxyRequest&) const = default;
};
/// The local application's answer to the ProxyRequest with the same `request_id`.
struct ProxyResponse {
    std::string request_id;
    std::uint16_t status = 0;
    header_list headers;
    std::string body_b64;
    bool operator==(const ProxyResponse&) const = default;
};
/// A probe from the server, answered with one Pong.
struct Ping {
    bool operator==(const Ping&) const = default;
};
/// The answer to Ping.
struct Pong {
    bool operator==(const Pong&) const = default;
};
/// Opens the bridged WebSocket `ws_id`; `query` is without its leading '?'.
struct WebSocketUpgrade {
    std::string ws_id;
    std::string path;
    std::string query;
    header_list headers;
    bool operator==(const WebSocketUpgrade&) const = default;
};
/// One data message on a bridged WebSocket, its payload in Base64.
struct WebSocketMessage {
    std::string ws_id;
    std::string message_b64;
    bool is_binary = false;
    bool operator==(const WebSocketMessage&) const = default;
};
/// The end of a bridged WebSocket, in either direction.
struct WebSocketClose {
    std::string ws_id;
    bool operator==(const WebSocketClose&) const = default;
};
/// A failure reported by the server, such as a rejected connection.
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

/// One tunnel message; the alternative order is the wire order of the variants.
using Message = std::variant<ClientHello, ServerHello, ProxyRequest, ProxyResponse, Ping, Pong,
                             WebSocketUpgrade, WebSocketMessage, WebSocketClose, Error>;

/// The compact JSON text of `message`, byte for byte as the peer expects it. Strings are written
/// as their bytes, so they should hold valid UTF-8; encoding fails only by running out of memory.
std::string encode_message(const Message& message);

/// Encodes a ProxyResponse whose body is Base64-encoded straight into the text: the same bytes as
/// encode_message of a ProxyResponse holding base64_encode(body), without the intermediate copy.
std::string encode_proxy_response(std::string_view request_id, std::uint16_t status,
                                  const header_list& headers, std::string_view body);

/// Encodes a ProxyRequest whose body is Base64-encoded straight into the text: the same bytes as
/// encode_message of a ProxyRequest holding base64_encode(body).
std::string encode_proxy_request(std::string_view request_id, std::string_view method,
                                 std::string_view path, const header_list& headers,
                                 std::string_view body);

/// The text of a message that relays a body, all but the body's Base64: the message is `head`,
/// then base64_encode(body), then `tail`, so a large body can be encoded a piece at a time as the
/// message is sent.
struct text_around_body {
    std::string head;
    std::string tail;
};

/// The text around the body of encode_proxy_request(request_id, method, path, headers, body),
/// the same whatever the body.
text_around_body encode_proxy_request_around(std::string_view request_id, std::string_view method,
                                             std::string_view path, const header_list& headers);

/// The text around the body of encode_proxy_response(request_id, status, headers, body).
text_around_body encode_proxy_response_around(std::string_view request_id, std::uint16_t status,
                                              const header_list& headers);

/// Encodes a WebSocketMessage whose payload is Base64-encoded straight into the text.
std::string encode_websocket_message(std::string_view ws_id, std::string_view payload,
                                     bool is_binary);

/// Readable bytes that decode_padded_message needs past the end of its text.
constexpr std::size_t message_padding = 64;

/// Parses the text of one WebSocket text message; any breach of the reading rules is an error:
/// error::invalid_json for text that is not one JSON value within the nesting limit,
/// error::invalid_message for JSON that is not a message. Copies the text into a padded buffer.
boost::system::result<Message> decode_message(std::string_view text);

/// decode_message without the copy: at least message_padding bytes past text.end() must be
/// readable (their content does not matter).
boost::system::result<Message> decode_padded_message(std::string_view text);

/// Where decode_message_in_place left a relayed body: its `size` decoded bytes start at
/// text.data() + offset. `valid` is false (and the place empty) when its Base64 did not decode.
struct body_place {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool valid = true;
};

/// decode_padded_message (the same padding, texts accepted, errors and messages) for a text it may
/// overwrite: the body of a ProxyRequest or ProxyResponse is decoded from Base64 inside `text`
/// rather than copied, its body_b64 left empty and `body` set to where the bytes are: where the
/// Base64 lay when the text is laid out as our writers write it (the body last, as
/// `,"body_b64":"..."}`, without escapes), else at the start of the text. A body that is not
/// Base64 fails only the body (valid false), as it would fail base64_decode. For any other
/// message `body` is {0, 0, true}. The text's content afterwards is unspecified.
boost::system::result<Message> decode_message_in_place(std::span<char> text, body_place& body);

}  // namespace vexor::protocol

// How each message variant lies on the wire: its tag and its fields in written order. The writer
// and the reader both walk these tables, so the two cannot disagree.
#pragma once

#include "protocol/message.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace vexor::protocol::detail {

/// wire<T>::tag is the value of "type"; names[i] is the key of the field members[i] points to.
template <class T>
struct wire;

template <>
struct wire<ClientHello> {
    static constexpr std::string_view tag = "client_hello";
    static constexpr std::array<std::string_view, 2> names{"token", "local_port"};
    static constexpr auto members = std::make_tuple(&ClientHello::token, &ClientHello::local_port);
};

template <>
struct wire<ServerHello> {
    static constexpr std::string_view tag = "server_hello";
    static constexpr std::array<std::string_view, 1> names{"public_url"};
    static constexpr auto members = std::make_tuple(&ServerHello::public_url);
};

template <>
struct wire<ProxyRequest> {
    static constexpr std::string_view tag = "proxy_request";
    static constexpr std::array<std::string_view, 5> names{"request_id", "method", "path", "headers",
                                                           "body_b64"};
    static constexpr auto members =
        std::make_tuple(&ProxyRequest::request_id, &ProxyRequest::method, &ProxyRequest::path,
                        &ProxyRequest::headers, &ProxyRequest::body_b64);
};

template <>
struct wire<ProxyResponse> {
    static constexpr std::string_view tag = "proxy_response";
    static constexpr std::array<std::string_view, 4> names{"request_id", "status", "headers",
                                                           "body_b64"};
    static constexpr auto members =
        std::make_tuple(&ProxyResponse::request_id, &ProxyResponse::status,
                        &ProxyResponse::headers, &ProxyResponse::body_b64);
};

template <>
struct wire<Ping> {
    static constexpr std::string_view tag = "ping";
    static constexpr std::array<std::string_view, 0> names{};
    static constexpr auto members = std::tuple<>{};
};

template <>
struct wire<Pong> {
    static constexpr std::string_view tag = "pong";
    static constexpr std::array<std::string_view, 0> names{};
    static constexpr auto members = std::tuple<>{};
};

template <>
struct wire<WebSocketUpgrade> {
    static constexpr std::string_view tag = "websocket_upgrade";
    static constexpr std::array<std::string_view, 4> names{"ws_id", "path", "query", "headers"};
    static constexpr auto members =
        std::make_tuple(&WebSocketUpgrade::ws_id, &WebSocketUpgrade::path,
                        &WebSocketUpgrade::query, &WebSocketUpgrade::headers);
};

template <>
struct wire<WebSocketMessage> {
    static constexpr std::string_view tag = "websocket_message";
    static constexpr std::array<std::string_view, 3> names{"ws_id", "message_b64", "is_binary"};
    static constexpr auto members = std::make_tuple(
        &WebSocketMessage::ws_id, &WebSocketMessage::message_b64, &WebSocketMessage::is_binary);
};

template <>
struct wire<WebSocketClose> {
    static constexpr std::string_view tag = "websocket_close";
    static constexpr std::array<std::string_view, 1> names{"ws_id"};
    static constexpr auto members = std::make_tuple(&WebSocketClose::ws_id);
};

template <>
struct wire<Error> {
    static constexpr std::string_view tag = "error";
    static constexpr std::array<std::string_view, 1> names{"message"};
    static constexpr auto members = std::make_tuple(&Error::message);
};

/// Number of fields of T.
template <class T>
constexpr std::size_t field_count = wire<T>::names.size();

/// The field of T that relays an HTTP body in Base64; field_count<T> for variants without one.
template <class T>
constexpr std::size_t body_field = field_count<T>;
template <>
inline constexpr std::size_t body_field<ProxyRequest> = 4;
template <>
inline constexpr std::size_t body_field<ProxyResponse> = 3;

// Both name it alike and write it last, which lets a reader take it without reading it.
static_assert(wire<ProxyRequest>::names[body_field<ProxyRequest>] == "body_b64" &&
              wire<ProxyResponse>::names[body_field<ProxyResponse>] == "body_b64");
static_assert(body_field<ProxyRequest> + 1 == field_count<ProxyRequest> &&
              body_field<ProxyResponse> + 1 == field_count<ProxyResponse>);

/// visit.template operator()<T>() for the variant T whose tag is `tag`, or `otherwise` when no
/// variant has that tag.
template <class Result, class Visit>
Result with_tagged(std::string_view tag, Result otherwise, const Visit& visit) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((tag == wire<std::variant_alternative_t<I, Message>>::tag
              ? (otherwise = visit.template operator()<std::variant_alternative_t<I, Message>>(),
                 true)
              : false) ||
         ...);
    }(std::make_index_sequence<std::variant_size_v<Message>>{});
    return otherwise;
}

static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
    return ((field_count<std::variant_alternative_t<I, Message>> ==
             std::tuple_size_v<std::remove_const_t<
                 decltype(wire<std::variant_alternative_t<I, Message>>::members)>>) &&
            ...);
}(std::make_index_sequence<std::variant_size_v<Message>>{}));

}  // namespace vexor::protocol::detail

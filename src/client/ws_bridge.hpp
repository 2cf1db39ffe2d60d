// Relayed WebSocket connections: each WebSocketUpgrade is joined to the local application.
#pragma once

#include "client/local_connect.hpp"
#include "client/outgoing_queue.hpp"
#include "client/ws_senders.hpp"
#include "protocol/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace vexor::client {

/// Why a relayed WebSocket's local URL is refused before any connection attempt.
enum class bridge_error {
    invalid_path = 1,   // a path that is neither empty nor begins with "/" or "?"
    invalid_character,  // a control character or space in the path or query
};

/// The category of bridge errors.
const boost::system::error_category& bridge_category() noexcept;

/// Wraps `e` as an error_code of the bridge category.
boost::system::error_code make_error_code(bridge_error e) noexcept;

/// The local URL shown to the user: "ws://localhost:<port>" + path + ("" or "?" + query).
std::string local_websocket_url(std::uint16_t local_port, std::string_view path,
                                std::string_view query);

/// The request target of the local handshake for the same URL ("/" stands in for an empty
/// path), or the reason the path and query may not be sent.
boost::system::result<std::string> local_request_target(std::string_view path,
                                                        std::string_view query);

/// Opens the local WebSocket for `upgrade` on `app` and relays both ways, starting with what
/// waits in `local`, until both of its pumps have ended; the registration is removed when the
/// first one ends. Fails, sending nothing and discarding what waited, when the local connection
/// cannot be opened. Runs on the app's executor, as its pumps do.
boost::asio::awaitable<boost::system::result<void>> handle_websocket_upgrade(
    protocol::WebSocketUpgrade upgrade, bridge_registration local, outgoing_sender outgoing,
    std::shared_ptr<local_app> app);

/// The session's side of a WebSocketMessage from the server: decodes the payload (dropping it
/// when it is not valid Base64), turns text into valid UTF-8 and pushes it to the bridge
/// registered under its ws_id; without a bridge the message is dropped.
void forward_to_bridge(const ws_senders& senders, const protocol::WebSocketMessage& message);

/// The session's side of a WebSocketClose from the server: removes the bridge's entry and queues
/// a close without status code on it; an unknown ws_id changes nothing.
void close_bridge(ws_senders& senders, const std::string& ws_id);

/// Registers the bridge for `upgrade` in `senders` at once, so that messages for its ws_id wait
/// while it connects, and starts it as a detached task on the app's executor (the session's, as
/// that of `senders` and `outgoing`); on failure it prints one "Error handling WebSocket upgrade: "
/// line and sends nothing.
void start_bridge_task(protocol::WebSocketUpgrade upgrade, outgoing_sender outgoing,
                       std::shared_ptr<ws_senders> senders, std::shared_ptr<local_app> app);

}  // namespace vexor::client

template <>
struct boost::system::is_error_code_enum<vexor::client::bridge_error> : std::true_type {};

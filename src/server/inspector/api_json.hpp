// The bodies of the inspector's JSON API (docs/INSPECTOR.md): exchanges, WebSockets, the
// operator's list of tunnels, and the small answers.
#pragma once

#include "server/inspector/exchange_record.hpp"
#include "server/inspector/principal.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexor::server::inspector {

/// The "outcome" of an exchange: "in_flight", "answered", "server_reply" or "abandoned".
std::string_view outcome_name(exchange_outcome outcome);

/// GET /inspect/api/exchanges: {"tunnel": NAME, "exchanges": [...]} with `newest_first` in the
/// list form: id, started, visitor, method, target, status (null in flight), duration_ms (null
/// in flight), outcome, reason (null unless the server answered or nobody was), request_bytes,
/// response_bytes, replay_of (null or an id).
std::string exchange_list_json(std::string_view tunnel,
                               const std::vector<std::shared_ptr<const exchange_record>>& newest_first);

/// One exchange in the list form: the data of an "exchange" event.
std::string exchange_summary_json(const exchange_record& record);

/// GET /inspect/api/exchanges/ID: the list form plus request_headers and response_headers
/// (arrays of [name, value] in order), request_body_b64 and response_body_b64 (the kept bytes),
/// request_truncated and response_truncated, and the times to_tunnel_ms, reply_ms, written_ms
/// (null where the exchange did not get that far).
std::string exchange_detail_json(const exchange_record& record);

/// The "closed_by" of a WebSocket: "visitor", "application" or "server".
std::string_view close_side_name(close_side side);

/// GET /inspect/api/websockets: {"tunnel": NAME, "websockets": [...]} in the list form: id,
/// opened, closed (null while open), closed_by (null while open), visitor, target,
/// message_count (every message seen, kept or not).
std::string websocket_list_json(std::string_view tunnel,
                                const std::vector<websocket_summary>& newest_first);

/// One WebSocket in the list form: the data of a "websocket" event.
std::string websocket_summary_json(const websocket_summary& summary);

/// GET /inspect/api/websockets/ID: the list form plus request_headers and "messages", the kept
/// ones oldest first, each with direction ("in": from the visitor, "out": to it), binary, size,
/// data_b64 (the first 4 KiB) and at.
std::string websocket_detail_json(const websocket_record& record);

/// A message of WebSocket `websocket` as the data of a "message" event: {"websocket": ID, ...}
/// with the fields of an item of "messages".
std::string message_event_json(std::uint64_t websocket, const websocket_message& message);

/// A tunnel as the operator's list shows it.
struct tunnel_summary {
    std::string name;
    std::chrono::system_clock::time_point connected_since;
    std::string client_address;
    std::uint64_t requests = 0;   // relayed since it connected
    std::uint64_t bytes_in = 0;   // body bytes from visitors
    std::uint64_t bytes_out = 0;  // body bytes to visitors
    std::uint64_t in_flight = 0;  // requests waiting for their reply now
    std::uint64_t websockets = 0;  // relayed WebSockets open now
};

/// GET /inspect/api/tunnels: {"tunnels": [...]} with name, connected_since, client_address,
/// requests, bytes_in, bytes_out, in_flight, websockets.
std::string tunnel_list_json(const std::vector<tunnel_summary>& tunnels);

/// GET /inspect/api/session and a login's answer: {"tunnel": NAME or null, "admin": BOOL}.
std::string session_json(const principal& who);

/// A replay's answer: {"id": ID}.
std::string id_json(std::uint64_t id);

/// An error's answer: {"error": MESSAGE}.
std::string error_json(std::string_view message);

}  // namespace vexor::server::inspector

// What the inspector keeps of one relayed exchange and of one relayed WebSocket: plain values,
// immutable once a ring holds them, so that any thread may read them without a lock.
#pragma once

#include "protocol/message.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexor::server::inspector {

/// Bytes of a request or reply body that a record keeps: the rest is only counted.
inline constexpr std::size_t body_capture_limit = std::size_t{64} << 10;

/// Bytes of a WebSocket message that a record keeps.
inline constexpr std::size_t message_capture_limit = std::size_t{4} << 10;

/// Messages of one WebSocket that its record keeps: the most recent ones.
inline constexpr std::size_t websocket_messages_kept = 500;

/// The first bytes of a body and the size of all of it.
struct captured_body {
    std::string bytes;       // at most the capture limit
    std::uint64_t size = 0;  // of the whole body

    /// Counts `part` and keeps what of it fits under `limit` kept bytes: never copies more.
    void append(std::string_view part, std::size_t limit = body_capture_limit);

    /// True when the body had more bytes than were kept.
    bool truncated() const { return size > bytes.size(); }
};

/// A request's head as the visitor sent it.
struct request_head {
    std::string visitor;  // the visitor's address
    std::string method;
    std::string target;
    protocol::header_list headers;  // in arrival order, names as received
    bool credentials_masked = false;  // a Basic Authorization field's value was masked
};

/// How an exchange ended.
enum class exchange_outcome {
    in_flight,     // not ended yet
    answered,      // the application's reply was written to the visitor
    server_reply,  // the server answered by itself (413, 429, 502, 503, 504...): see `reason`
    abandoned,     // the visitor left, or the exchange ended, before any reply was written
};

/// One HTTP exchange of a tunnel. A ring holds it behind a pointer to const.
struct exchange_record {
    std::uint64_t id = 0;                  // unique within its tunnel's ring
    std::optional<std::uint64_t> replay_of;  // the exchange this one replayed
    std::chrono::system_clock::time_point started;  // when the request's head arrived
    std::shared_ptr<const request_head> request;  // never null in a ring
    captured_body request_body;
    std::optional<unsigned> status;  // the reply's, or the server's own; none before either
    protocol::header_list response_headers;  // the application's, in its order
    captured_body response_body;
    // Times since the head arrived: the request was sent to the tunnel, the reply's head came
    // back, the reply was written; then the whole exchange.
    std::optional<std::chrono::microseconds> to_tunnel, reply, written, duration;
    exchange_outcome outcome = exchange_outcome::in_flight;
    std::string reason;  // server_reply and abandoned: one sentence saying why
};

/// Which way a WebSocket message went.
enum class message_direction {
    in,   // from the visitor to the application
    out,  // from the application to the visitor
};

/// A WebSocket message's kind.
enum class message_kind { text, binary };

/// One WebSocket message.
struct websocket_message {
    message_direction direction = message_direction::in;
    message_kind kind = message_kind::text;
    captured_body payload;  // the first message_capture_limit bytes
    std::chrono::system_clock::time_point at;
};

/// Who ended a relayed WebSocket.
enum class close_side { visitor, application, server };

/// A relayed WebSocket without its messages.
struct websocket_summary {
    std::uint64_t id = 0;  // unique within its tunnel's ring, shared with the exchanges' ids
    std::chrono::system_clock::time_point opened;
    std::optional<std::chrono::system_clock::time_point> closed;
    std::optional<close_side> closed_by;
    std::shared_ptr<const request_head> request;  // the upgrade request; never null in a ring
    std::uint64_t messages_seen = 0;  // in both directions, kept or not
};

/// A relayed WebSocket with the messages kept of it, oldest first.
struct websocket_record {
    websocket_summary summary;
    std::vector<std::shared_ptr<const websocket_message>> messages;
};

/// Bytes a record counts against the inspector's bounds: every byte it keeps in strings and a
/// fixed allowance per record, field and message for what holds them. A head shared by two
/// records counts in each.
std::size_t counted_bytes(const exchange_record& record);
std::size_t counted_bytes(const request_head& head);
std::size_t counted_bytes(const websocket_message& message);

}  // namespace vexor::server::inspector

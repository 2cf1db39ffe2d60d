// Recording one HTTP exchange as it passes: the request's head when it arrives, its body as it
// is read, the reply's head and body, and how it ended.
#pragma once

#include "server/inspector/credential_mask.hpp"
#include "server/inspector/exchange_record.hpp"
#include "server/inspector/tunnel_ring.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace vexor::server::inspector {

using steady_time = std::chrono::steady_clock::time_point;
using wall_time = std::chrono::system_clock::time_point;

/// A request's head as the visitor sent it, where an exchange begins.
struct exchange_start {
    std::string_view visitor;  // the visitor's address
    std::string_view method;
    std::string_view target;   // as received
    const protocol::header_list* headers = nullptr;  // as received, in order; never null
    basic_credentials credentials = basic_credentials::kept;  // masked: the tunnel has basic auth
    std::optional<std::uint64_t> replay_of;  // a replay of that exchange
    wall_time started = std::chrono::system_clock::now();
    steady_time arrived = std::chrono::steady_clock::now();
};

/// The record of one exchange in flight, owned by the exchange (the pipeline's frame), used on
/// the thread that runs it and moved, never shared. Its ring sees the record when it begins (in
/// flight, without bodies) and once it ends; between the two, nothing is shared and no lock is
/// taken. A body costs a copy of its first body_capture_limit bytes, and no more.
///
/// The pipeline calls, in this order, those that apply:
///   begin (the constructor, once the head is read and routed to a tunnel with --inspect on),
///   request_body (each part as it is read, or the whole body once), forwarded (sent to the
///   tunnel), reply (the reply's head), reply_body (each part, or the whole), and one ending:
///   answered (the reply is written), own_reply (the server answered by itself: 413, 429,
///   502, 503, 504 and the sentence of its page) or abandoned. An exchange that ends without
///   one, the recorder being destroyed, is abandoned. A default-constructed recorder (--inspect
///   off) records nothing and costs nothing.
class exchange_recorder {
public:
    /// Records nothing.
    exchange_recorder() = default;

    /// Begins the record of `start` in `ring`: copies the head, masking basic credentials when
    /// asked, and adds the in-flight record to the ring.
    exchange_recorder(std::shared_ptr<tunnel_ring> ring, const exchange_start& start);

    exchange_recorder(exchange_recorder&&) noexcept = default;
    exchange_recorder& operator=(exchange_recorder&&) noexcept;
    ~exchange_recorder();

    /// True while recording: begun, kept by its ring, not ended.
    bool recording() const { return ring_ != nullptr; }

    /// The exchange's id in its ring; 0 when nothing is recorded.
    std::uint64_t id() const { return id_; }

    /// A part of the request's body, as read: counted, and kept while under the capture limit.
    void request_body(std::string_view part);

    /// The request has been sent to the tunnel.
    void forwarded(steady_time at = std::chrono::steady_clock::now());

    /// The reply's head came back from the tunnel.
    void reply(unsigned status, const protocol::header_list& headers,
               steady_time at = std::chrono::steady_clock::now());

    /// A part of the reply's body: counted, and kept while under the capture limit.
    void reply_body(std::string_view part);

    /// Ends the record: the application's reply has been written to the visitor.
    void answered(steady_time at = std::chrono::steady_clock::now());

    /// Ends the record: the server answered by itself with `status`, because of `reason`.
    void own_reply(unsigned status, std::string_view reason,
                   steady_time at = std::chrono::steady_clock::now());

    /// Ends the record: no reply reached the visitor, because of `reason`.
    void abandoned(std::string_view reason, steady_time at = std::chrono::steady_clock::now());

private:
    void finish(exchange_outcome outcome, steady_time at);
    std::chrono::microseconds since_arrival(steady_time at) const;

    std::shared_ptr<tunnel_ring> ring_;  // null: not recording
    std::uint64_t id_ = 0;
    steady_time arrived_{};
    exchange_record record_;
};

}  // namespace vexor::server::inspector

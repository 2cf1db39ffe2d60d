// The record step of a relayed HTTP exchange: what the visitor pipeline tells the inspector as
// the exchange passes, recorded in its tunnel's ring and counted for the operator's list.
#pragma once

#include "protocol/message.hpp"
#include "server/inspector/exchange_recorder.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vexor::server::inspector {

struct tunnel_watch;

/// The request of an exchange, as the pipeline has it once it is routed to a tunnel.
struct tapped_request {
    std::string_view visitor;
    std::string_view method;
    std::string_view target;
    const protocol::header_list& fields;
    std::optional<std::uint64_t> replay_of = std::nullopt;  // a replay of that exchange
};

/// One exchange's record step, owned by the exchange and used on its thread. Default-made (or
/// made for a tunnel without a watch: --inspect off) it does nothing. The pipeline calls, as
/// they apply: request_body once the body is read, forwarded, replied once the tunnel's reply
/// is in, and one ending; an ending after the first, or any call once ended, does nothing, so
/// that a shared path (the server's own error reply) may end whatever is being recorded.
class exchange_tap {
public:
    exchange_tap() = default;

    /// Begins recording `request` for the tunnel `watch` watches (null: nothing).
    exchange_tap(tunnel_watch* watch, const tapped_request& request);

    /// A move leaves the other tap doing nothing; assigning over an unended tap abandons it.
    exchange_tap(exchange_tap&& other) noexcept;
    exchange_tap& operator=(exchange_tap&& other) noexcept;
    ~exchange_tap();

    /// The record's id in its ring; 0 when nothing is recorded.
    std::uint64_t id() const { return recorder_.id(); }

    /// The request's whole body.
    void request_body(std::string_view body);

    /// The request went to the tunnel.
    void forwarded();

    /// The tunnel's reply, or its end without one: no longer in flight.
    void replied();

    /// The application's reply, its head and whole body, before it is written.
    void reply(unsigned status, const protocol::header_list& headers, std::string_view body);

    /// Endings: the reply was written; the server answered by itself; nothing was written.
    void answered();
    void own_reply(unsigned status, std::string_view reason);
    void abandoned(std::string_view reason);

private:
    tunnel_watch* watch_ = nullptr;  // null once ended, or when nothing is recorded
    bool in_flight_ = false;
    exchange_recorder recorder_;
};

}  // namespace vexor::server::inspector

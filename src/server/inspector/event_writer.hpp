// The inspector's live stream on a visitor's connection: a subscription to a tunnel's ring,
// written out as Server-Sent Events as the ring records, with keep-alive comments between.
#pragma once

#include "common/any_stream.hpp"
#include "common/asio_aliases.hpp"
#include "server/inspector/subscription.hpp"
#include "server/inspector/tunnel_ring.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace vexor::server::inspector {

/// A keep-alive comment goes out after this long without events.
inline constexpr std::chrono::seconds event_keepalive_interval{15};

/// One live stream's subscription and the timer its writer waits on; lives on the writer's
/// thread, which the ring's wake reaches with a post.
class event_feed : public std::enable_shared_from_this<event_feed> {
public:
    /// A feed of what `ring` records from now on, for a writer on `executor`; null when the ring
    /// has as many streams open as it allows.
    static std::shared_ptr<event_feed> subscribe(tunnel_ring& ring,
                                                 const asio::any_io_executor& executor);

    explicit event_feed(const asio::any_io_executor& executor) : timer_(executor) {}

    /// The text to write next: the events recorded since the last call (and the lagged marker),
    /// or a keep-alive comment once event_keepalive_interval passes without any; "" once ended.
    asio::awaitable<std::string> next();

    /// Ends the feed: next() returns "" from now on.
    void end();

private:
    void woken();

    asio::steady_timer timer_;
    std::shared_ptr<subscription> subscription_;
    bool pending_ = false;  // woken since the last take
    bool ended_ = false;
};

/// The head of the stream's reply: 200, text/event-stream, the inspector's security fields, and
/// the connection closed at its end (the stream has no length).
std::string event_stream_head();

/// Writes `feed` to `stream` (its head first) until the visitor goes away or a write stalls
/// for `write_timeout`.
asio::awaitable<void> serve_event_stream(std::unique_ptr<byte_stream> stream,
                                         std::shared_ptr<event_feed> feed,
                                         std::chrono::seconds write_timeout);

}  // namespace vexor::server::inspector

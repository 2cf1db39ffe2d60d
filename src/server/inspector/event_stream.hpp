// The inspector's live stream (GET /inspect/api/events) in Server-Sent Events framing.
#pragma once

#include "server/inspector/subscription.hpp"

#include <string>
#include <string_view>

namespace vexor::server::inspector {

/// The Content-Type of the stream.
inline constexpr std::string_view event_stream_type = "text/event-stream";

/// A comment line that keeps an idle stream's connection open through proxies.
inline constexpr std::string_view event_stream_keepalive = ": keep-alive\n\n";

/// One event as sent: "event: NAME\ndata: JSON\n\n" with NAME "exchange" (an exchange added or
/// finished, in the list form), "websocket" (opened or closed, in the list form) or "message"
/// (a WebSocket message). The JSON holds no line break, so one data line carries it.
std::string event_text(const ring_event& event);

/// What tells the page that events were dropped (its subscriber lagged): "event: lagged".
/// It reads the lists afresh.
std::string lagged_text();

/// The text for a subscription's batch: its events in order, then the lagged marker if it is
/// set (the events dropped came after those queued).
std::string batch_text(const subscription::batch& batch);

}  // namespace vexor::server::inspector

// Server-Sent Events framing of ring events.
#include "server/inspector/event_stream.hpp"

#include "server/inspector/api_json.hpp"

#include <type_traits>

namespace vexor::server::inspector {
namespace {

// Renders ring events as Server-Sent Events text. event_text picks the name and JSON by the
// event's type, and batch_text joins the results; all of them go through this framing, whose fixed
// parts take 7 + 7 + 2 = 16 characters.
std::string framed(std::string_view name, std::string_view data) {
    std::string text;
    text.reserve(name.size() + data.size() + 16);
    text += "event: ";
    text += name;
    text += "\ndata: ";
    text += data;
    text += "\n\n";
    return text;
}

}  // namespace

std::string event_text(const ring_event& event) {
    return std::visit(
        [](const auto& what) {
            using kind = std::decay_t<decltype(what)>;
            if constexpr (std::is_same_v<kind, websocket_summary>) {
                return framed("websocket", websocket_summary_json(what));
            } else if constexpr (std::is_same_v<kind, message_event>) {
                // The last branch takes every remaining type, so a new kind of ring event needs
                // its own branch before it.
                return framed("message", message_event_json(what.websocket, *what.message));
            } else {
                return framed("exchange", exchange_summary_json(*what));
            }
        },
        event);
}

std::string lagged_text() { return framed("lagged", "{}"); }

// An empty batch that has not lagged gives "", which the stream's writer takes as the end;
// event_feed::next sends a keep-alive instead.
std::string batch_text(const subscription::batch& batch) {
    std::string text;
    for (const auto& event : batch.events) text += event_text(event);
    if (batch.lagged) text += lagged_text();
    return text;
}

}  // namespace vexor::server::inspector

// Writing the API's bodies: each record's list form once, the detail forms around it.
#include "server/inspector/api_json.hpp"

#include "server/inspector/json_builder.hpp"

namespace vexor::server::inspector {
namespace {

// Adds one member to the object the caller has open. Each field becomes a [name, value] pair in an
// array, not a member of an object, so repeated names such as two Set-Cookie fields both survive
// and the order of `fields` is kept.
void headers(json_builder& out, std::string_view key, const protocol::header_list& fields) {
    out.key(key).begin_array();
    for (const auto& [name, value] : fields) out.begin_array().string(name).string(value).end_array();
    out.end_array();
}

// The members of an exchange's list form, into an open object.
void exchange_members(json_builder& out, const exchange_record& record) {
    // A record must have its request head set, even one still in flight: visitor, method and
    // target are read through this pointer.
    const request_head& head = *record.request;
    out.key("id").number(record.id);
    out.key("started").time(record.started);
    out.key("visitor").string(head.visitor);
    out.key("method").string(head.method);
    out.key("target").string(head.target);
    // Both branches must be the same optional type, so the status is widened to 64 bits here. A
    // record without a status hands over an empty optional, not a 0 that would read as a code.
    out.key("status").number(record.status ? std::optional<std::uint64_t>(*record.status)
                                           : std::nullopt);
    out.key("duration_ms").milliseconds(record.duration);
    out.key("outcome").string(outcome_name(record.outcome));
    out.key("reason").string_or_null(record.reason);
    // The body's own size member, not the length of the bytes held; the detail form tells through
    // its truncated flags whether the two bodies are complete.
    out.key("request_bytes").number(record.request_body.size);
    out.key("response_bytes").number(record.response_body.size);
    out.key("replay_of").number(record.replay_of);
}

// Into an object that the caller opens and closes, as for exchanges; the list, summary and detail
// forms share it, so a member added here appears in all three. `summary.request` must be set.
void websocket_members(json_builder& out, const websocket_summary& summary) {
    out.key("id").number(summary.id);
    out.key("opened").time(summary.opened);
    out.key("closed").time(summary.closed);
    // The empty view stands for a socket that no side has closed yet; it is spelt as a string_view
    // to match what close_side_name returns.
    out.key("closed_by").string_or_null(summary.closed_by ? close_side_name(*summary.closed_by)
                                                          : std::string_view{});
    out.key("visitor").string(summary.request->visitor);
    out.key("target").string(summary.request->target);
    // Comes from the summary's counter; nothing here ties it to the length of the "messages" array
    // in the detail form.
    out.key("message_count").number(summary.messages_seen);
}

// Shared by the detail form's array and the single-message event, so a reader can handle both with
// the same code.
void message_members(json_builder& out, const websocket_message& message) {
    out.key("direction").string(message.direction == message_direction::in ? "in" : "out");
    out.key("binary").boolean(message.kind == message_kind::binary);
    out.key("size").number(message.payload.size);
    // Text messages are encoded too, so a reader decodes first and then looks at "binary" to know
    // how to treat the bytes.
    out.key("data_b64").base64(message.payload.bytes);
    out.key("at").time(message.at);
}

}  // namespace

// These words are what API readers compare against, so changing one changes the API. The switch
// has no default, which lets compilers warn when a new enumerator lacks a case.
std::string_view outcome_name(exchange_outcome outcome) {
    switch (outcome) {
        case exchange_outcome::in_flight: return "in_flight";
        case exchange_outcome::answered: return "answered";
        case exchange_outcome::server_reply: return "server_reply";
        case exchange_outcome::abandoned: return "abandoned";
    }
    // Reached only by a value without a case above; running off the end of the function would be
    // undefined behaviour.
    return "in_flight";
}

std::string_view close_side_name(close_side side) {
    switch (side) {
        case close_side::visitor: return "visitor";
        case close_side::application: return "application";
        case close_side::server: return "server";
    }
    return "server";
}

// Keeps the order of the vector, which the caller must already have sorted; no pointer in it may
// be null. An empty vector still gives an "exchanges" member, with an empty array.
std::string exchange_list_json(
    std::string_view tunnel, const std::vector<std::shared_ptr<const exchange_record>>& newest_first) {
    json_builder out;
    out.begin_object().key("tunnel").string(tunnel).key("exchanges").begin_array();
    for (const auto& record : newest_first) {
        out.begin_object();
        exchange_members(out, *record);
        out.end_object();
    }
    out.end_array().end_object();
    return out.take();
}

std::string exchange_summary_json(const exchange_record& record) {
    json_builder out;
    out.begin_object();
    exchange_members(out, record);
    out.end_object();
    return out.take();
}

// Starts with the same members as the list form, so a reader can treat a detail as a fuller list
// entry.
std::string exchange_detail_json(const exchange_record& record) {
    json_builder out;
    out.begin_object();
    exchange_members(out, record);
    headers(out, "request_headers", record.request->headers);
    headers(out, "response_headers", record.response_headers);
    // Base64 lets arbitrary bytes stand in JSON, at four characters for every three bytes: a
    // 3000-byte body takes 4000 characters here.
    out.key("request_body_b64").base64(record.request_body.bytes);
    out.key("response_body_b64").base64(record.response_body.bytes);
    out.key("request_truncated").boolean(record.request_body.truncated());
    out.key("response_truncated").boolean(record.response_body.truncated());
    out.key("to_tunnel_ms").milliseconds(record.to_tunnel);
    out.key("reply_ms").milliseconds(record.reply);
    out.key("written_ms").milliseconds(record.written);
    out.end_object();
    return out.take();
}

std::string websocket_list_json(std::string_view tunnel,
                                const std::vector<websocket_summary>& newest_first) {
    json_builder out;
    out.begin_object().key("tunnel").string(tunnel).key("websockets").begin_array();
    for (const auto& summary : newest_first) {
        out.begin_object();
        websocket_members(out, summary);
        out.end_object();
    }
    out.end_array().end_object();
    return out.take();
}

std::string websocket_summary_json(const websocket_summary& summary) {
    json_builder out;
    out.begin_object();
    websocket_members(out, summary);
    out.end_object();
    return out.take();
}

// Holds every kept message in one string, so its size grows with their payloads; the list and
// summary forms leave them out. Message pointers must not be null.
std::string websocket_detail_json(const websocket_record& record) {
    json_builder out;
    out.begin_object();
    websocket_members(out, record.summary);
    headers(out, "request_headers", record.summary.request->headers);
    out.key("messages").begin_array();
    for (const auto& message : record.messages) {
        out.begin_object();
        message_members(out, *message);
        out.end_object();
    }
    out.end_array().end_object();
    return out.take();
}

// Unlike an element of the detail form's array, an event has no enclosing socket object, so it
// names its socket by id.
std::string message_event_json(std::uint64_t websocket, const websocket_message& message) {
    json_builder out;
    out.begin_object().key("websocket").number(websocket);
    message_members(out, message);
    out.end_object();
    return out.take();
}

std::string tunnel_list_json(const std::vector<tunnel_summary>& tunnels) {
    json_builder out;
    out.begin_object().key("tunnels").begin_array();
    for (const auto& tunnel : tunnels) {
        out.begin_object();
        out.key("name").string(tunnel.name);
        out.key("connected_since").time(tunnel.connected_since);
        out.key("client_address").string(tunnel.client_address);
        out.key("requests").number(tunnel.requests);
        out.key("bytes_in").number(tunnel.bytes_in);
        out.key("bytes_out").number(tunnel.bytes_out);
        out.key("in_flight").number(tunnel.in_flight);
        out.key("websockets").number(tunnel.websockets);
        out.end_object();
    }
    out.end_array().end_object();
    return out.take();
}

std::string session_json(const principal& who) {
    json_builder out;
    out.begin_object().key("tunnel").string_or_null(who.tunnel);
    // Any role other than operator_view gives false.
    out.key("admin").boolean(who.role == access::operator_view).end_object();
    return out.take();
}

std::string id_json(std::uint64_t id) {
    json_builder out;
    out.begin_object().key("id").number(id).end_object();
    return out.take();
}

std::string error_json(std::string_view message) {
    json_builder out;
    out.begin_object().key("error").string(message).end_object();
    return out.take();
}

}  // namespace vexor::server::inspector

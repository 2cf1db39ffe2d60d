// Reading a replay's edits with simdjson, checking each against what a visitor's request may
// hold, and applying them to the recorded request.
#include "server/inspector/replay_request.hpp"

#include "common/http_text.hpp"
#include "protocol/base64.hpp"

#include <simdjson.h>

#include <algorithm>
#include <vector>

namespace vexor::server::inspector {
namespace {

using simdjson::dom::element;

// Turns a replay's optional JSON into a request in two stages: parse_replay_edits checks each
// member and stores it as an optional, then plan_replay lays those optionals over the recorded
// exchange. The first problem found ends the work with a replay_refusal, handed up through the
// result types, so a caller gets a complete result or one message, never a part. The edits own
// copies of their text, so they outlive the JSON parser.
replay_refusal refused(std::string message) { return replay_refusal{std::move(message)}; }

bool valid_target(std::string_view target) {
    if (target.empty() || target.front() != '/' || target.size() > max_replay_target) return false;
    // Space (0x20) and DEL (0x7f) fall just outside the range, so "/a b" fails and "/a%20b"
    // passes. Bytes from 0x80 up fail too, whether char is signed (they are negative) or not.
    return std::all_of(target.begin(), target.end(),
                       [](char c) { return c > 0x20 && c < 0x7f; });
}

bool valid_value(std::string_view value) {
    // The length 3 is spelled out because a view made from the bare literal would stop before the
    // NUL and let that byte through.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

boost::system::result<std::string, replay_refusal> string_member(element value,
                                                                 std::string_view name) {
    std::string_view text;
    if (value.get(text)) return refused(std::string(name) + " must be a string.");
    return {boost::system::in_place_value, text};
}

boost::system::result<protocol::header_list, replay_refusal> header_member(element value) {
    simdjson::dom::array items;
    if (value.get(items)) return refused("headers must be an array of [name, value] pairs.");
    protocol::header_list fields;
    std::size_t bytes = 0;
    for (element item : items) {
        simdjson::dom::array pair;
        std::string_view name, text;
        // The order of the tests matters: the size is read only once the item is known to be an
        // array, and the elements only once there are two.
        if (item.get(pair) || pair.size() != 2 || pair.at(0).get(name) || pair.at(1).get(text)) {
            return refused("headers must be an array of [name, value] pairs.");
        }
        if (!is_http_token(name)) return refused("A header name is not an HTTP token.");
        if (!valid_value(text)) return refused("A header value holds CR, LF or NUL.");
        bytes += name.size() + text.size();
        // The count is tested before this field is added but the bytes include it: a 200th field
        // passes and a 201st is refused, while exactly 65536 bytes still pass.
        if (fields.size() == max_replay_fields || bytes > max_replay_field_bytes) {
            return refused("The headers are too many or too large.");
        }
        fields.emplace_back(name, text);
    }
    return fields;
}

}  // namespace

boost::system::result<replay_edits, replay_refusal> parse_replay_edits(std::string_view json,
                                                                       std::uint64_t max_body) {
    replay_edits edits;
    // Blank input is tested before parsing, since the parser reports an error for empty text.
    if (trim_whitespace(json).empty()) return edits;
    simdjson::dom::parser parser;
    simdjson::dom::object members;
    if (parser.parse(json.data(), json.size()).get(members)) {
        return refused("The body must be a JSON object.");
    }
    // The parser does not reject repeated keys, so they are caught here. These views point into
    // the parser's memory, which outlasts the list.
    std::vector<std::string_view> seen;
    for (auto [key, value] : members) {
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            return refused(std::string(key) + " is given twice.");
        }
        seen.push_back(key);
        if (key == "method") {
            auto method = string_member(value, key);
            if (!method) return method.error();
            if (!is_http_token(*method)) return refused("method is not an HTTP token.");
            edits.method = std::move(*method);
        } else if (key == "target") {
            auto target = string_member(value, key);
            if (!target) return target.error();
            if (!valid_target(*target)) {
                return refused("target must be a path that begins with / in visible ASCII.");
            }
            edits.target = std::move(*target);
        } else if (key == "headers") {
            auto fields = header_member(value);
            if (!fields) return fields.error();
            edits.headers = std::move(*fields);
        } else if (key == "body_b64") {
            auto text = string_member(value, key);
            if (!text) return text.error();
            auto body = protocol::base64_decode(*text);
            if (!body) return refused("body_b64 is not valid Base64.");
            // The limit counts decoded bytes: "AAAA" is 3 bytes here, not 4.
            if (body->size() > max_body) return refused("body_b64 is larger than the server relays.");
            edits.body = std::move(*body);
        } else {
            return refused("Unknown member " + std::string(key) +
                           ": a replay may change method, target, headers and body_b64.");
        }
    }
    return edits;
}

// Each part is chosen by whether its edit is set, not by whether it is empty: "headers": []
// replaces the recorded fields with none. record.request must not be null.
boost::system::result<replay_request, replay_refusal> plan_replay(const exchange_record& record,
                                                                  replay_edits edits) {
    const request_head& head = *record.request;
    if (!edits.body && record.request_body.truncated()) {
        return refused("The recorded body was cut at 64 KiB: send body_b64 to replay it.");
    }
    replay_request out;
    out.replay_of = record.id;
    out.method = edits.method ? std::move(*edits.method) : head.method;
    out.target = edits.target ? std::move(*edits.target) : head.target;
    if (edits.headers) {
        out.headers = std::move(*edits.headers);
    } else {
        out.headers = head.headers;
        // Only recorded fields are filtered; an authorization field among the edited headers is
        // kept.
        if (head.credentials_masked) {
            std::erase_if(out.headers,
                          [](const auto& field) { return iequals(field.first, "authorization"); });
        }
    }
    out.body = edits.body ? std::move(*edits.body) : record.request_body.bytes;
    return out;
}

}  // namespace vexor::server::inspector

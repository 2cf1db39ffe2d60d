// Writing reply heads by hand, so relayed fields keep their order and the framing is ours.
#include "server/http/reply_framing.hpp"

#include "common/http_text.hpp"
#include "server/http/relay_request.hpp"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace vexor::server {
namespace {

// A value that cannot end the field or the head early.
bool is_safe_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
}

// A Content-Length value that HTTP parsers take: digits only, and a number that fits 64 bits.
bool is_length(std::string_view text) {
    std::uint64_t value = 0;
    return !text.empty() && std::all_of(text.begin(), text.end(), [&value](char c) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
        return true;
    });
}

void append_status_line(std::string& head, unsigned status) {
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    const auto reason =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    if (!reason.starts_with('<')) head += reason;  // unknown codes get an empty reason
    head += "\r\n";
}

void append_field(std::string& head, std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
}

// Content-Length when the reply has a body, Connection as the context asks, and the blank line.
void append_framing(std::string& head, unsigned status, std::size_t body_size,
                    const reply_context& context) {
    if (reply_has_body(status, context.method)) {
        append_field(head, "Content-Length", std::to_string(body_size));
    }
    if (!context.keep_alive) {
        append_field(head, "Connection", "close");
    } else if (context.version == 10) {
        append_field(head, "Connection", "keep-alive");
    }
    head += "\r\n";
}

}  // namespace

bool reply_has_body(unsigned status, std::string_view method) {
    return method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

std::optional<std::string> relayed_reply_head(std::uint16_t status,
                                              const protocol::header_list& fields,
                                              std::size_t body_size,
                                              const reply_context& context) {
    if (status < 200 || status > 999) return std::nullopt;
    std::string head;
    head.reserve(64 + fields.size() * 48);
    append_status_line(head, status);

    const auto options = connection_options(fields);
    bool length_relayed = false;
    for (const auto& [name, value] : fields) {
        if (!is_http_token(name) || !is_safe_value(value) || is_dropped_field(name, options)) {
            continue;
        }
        if (iequals(name, "content-length")) {
            // Without a body, the length still tells a HEAD or 304 visitor the representation's
            // size; it frames nothing then. A second one, or one too large to read, would make
            // the visitor's parser refuse the whole reply.
            if (!reply_has_body(status, context.method) && status != 204 && !length_relayed &&
                is_length(value)) {
                append_field(head, name, value);
                length_relayed = true;
            }
            continue;
        }
        append_field(head, name, value);
    }
    append_framing(head, status, body_size, context);
    return head;
}

std::string own_reply_head(unsigned status, std::string_view content_type, std::size_t body_size,
                           const reply_context& context, const protocol::header_list& extra) {
    std::string head;
    head.reserve(128);
    append_status_line(head, status);
    append_field(head, "Content-Type", content_type);
    append_field(head, "Cache-Control", "no-store");
    for (const auto& [name, value] : extra) append_field(head, name, value);
    append_framing(head, status, body_size, context);
    return head;
}

}  // namespace vexor::server

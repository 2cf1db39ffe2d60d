// The reply parser's callbacks: where the status, the fields and the body go.
#include "client/reply_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <new>
#include <string>

namespace vexor::client {

namespace {

constexpr std::size_t expected_fields = 16;

}  // namespace

void reply_parser::on_response_impl(int status, string_view, int, error_code&) {
    // Three digits: the base parser reads no other status.
    reply_.status = static_cast<std::uint16_t>(status);
    // Room for the fields of most replies at once, rather than growing through 1, 2, 4 and 8.
    reply_.fields.reserve(expected_fields);
}

void reply_parser::on_field_impl(field, string_view name, string_view value, error_code&) {
    // Trailers come through here too, once the head is done; they are not relayed.
    if (is_header_done())
        return;
    reply_.fields.emplace_back(std::string(name), std::string(value));
}

// Memory that cannot be had fails the reply, not the thread: the parser runs inside an I/O
// completion, where an exception would escape the event loop.
void reply_parser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
    try {
        // Sized once when its length is announced, never zero-filled (a large one is mapped
        // with huge pages by the buffer).
        if (length)
            reply_.body.reserve(static_cast<std::size_t>(*length));
    } catch (const std::bad_alloc&) {
        ec = boost::beast::http::error::buffer_overflow;
    }
}

std::size_t reply_parser::on_body_impl(string_view body, error_code& ec) {
    try {
        reply_.body.append(body);
    } catch (const std::bad_alloc&) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
    }
    return body.size();
}

}  // namespace vexor::client

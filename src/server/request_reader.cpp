// The visitor request parser's callbacks.
#include "server/request_reader.hpp"

#include "common/http_text.hpp"

namespace vexor::server {

// Collects a visitor's request from the callbacks of Beast's parser into one visitor_request. The
// parser calls in message order: request line, each field, then the body in pieces, which are
// appended to the same buffer whether or not they came in chunks. handshake_request later copies
// everything but the body into Beast's own request type.
std::string_view visitor_request::field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
        if (iequals(n, name)) return v;
    }
    return {};
}

boost::beast::http::request<boost::beast::http::empty_body> handshake_request(
    const visitor_request& request) {
    boost::beast::http::request<boost::beast::http::empty_body> out;
    out.method_string(request.method);
    out.target(request.target);
    out.version(request.version);
    // insert adds a field beside others of the same name, where set would replace them, so
    // repeated fields all reach the handshake.
    for (const auto& [name, value] : request.fields) out.insert(name, value);
    return out;
}

request_reader::request_reader(std::uint32_t head_limit, std::uint64_t body_limit) {
    header_limit(head_limit);
    // The parameter hides the parser's method of the same name, hence the explicit this.
    this->body_limit(body_limit);
}

void request_reader::on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                                     boost::beast::string_view target, int version,
                                     boost::beast::error_code&) {
    // The views point into the parser's input and do not outlive the callback, so the text is
    // copied.
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
}

// A parser of requests never calls this, but the base class declares it pure virtual.
void request_reader::on_response_impl(int, boost::beast::string_view, int,
                                      boost::beast::error_code&) {}

void request_reader::on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                                   boost::beast::string_view value, boost::beast::error_code&) {
    request_.fields.emplace_back(std::string(name.data(), name.size()),
                                 std::string(value.data(), value.size()));
}

void request_reader::on_header_impl(boost::beast::error_code&) {}

// A chunked body has no content_length; its buffer simply grows as pieces arrive.
void request_reader::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                       boost::beast::error_code&) {
    // The parser has already refused a length over the body limit.
    if (content_length) request_.body.reserve(static_cast<std::size_t>(*content_length));
}

std::size_t request_reader::on_body_impl(boost::beast::string_view body,
                                         boost::beast::error_code&) {
    request_.body.append(std::string_view(body.data(), body.size()));
    // Reports the whole piece as consumed; with a smaller count the parser would present the rest
    // again.
    return body.size();
}

void request_reader::on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                                          boost::beast::error_code&) {}

std::size_t request_reader::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                               boost::beast::error_code&) {
    // The parser has already removed the chunk framing, so only payload bytes are added.
    request_.body.append(std::string_view(body.data(), body.size()));
    return body.size();
}

void request_reader::on_finish_impl(boost::beast::error_code&) {}

}  // namespace vexor::server

// The visitor request parser's callbacks.
#include "server/http/request_reader.hpp"

#include "common/http_text.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace vexor::server {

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
    for (const auto& [name, value] : request.fields) out.insert(name, value);
    return out;
}

request_reader::request_reader(std::uint32_t head_limit, std::uint64_t body_limit) {
    header_limit(head_limit);
    this->body_limit(body_limit);
}

void request_reader::on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                                     boost::beast::string_view target, int version,
                                     boost::beast::error_code&) {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
}

void request_reader::on_response_impl(int, boost::beast::string_view, int,
                                      boost::beast::error_code&) {}

void request_reader::discard_body() {
    discarding_ = true;
    request_.body = byte_buffer();
}

void request_reader::on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                                   boost::beast::string_view value, boost::beast::error_code&) {
    // Fields in a chunked body's trailer were never part of the head that was routed and checked:
    // they would reach the application as header fields it did not get.
    if (head_done_) return;
    request_.fields.emplace_back(std::string(name.data(), name.size()),
                                 std::string(value.data(), value.size()));
}

void request_reader::on_header_impl(boost::beast::error_code& ec) {
    head_done_ = true;
    framing_ = check_framing(request_.version, request_.fields);
    // What the rules find sound must also be what the parser frames by: a list it reads
    // otherwise would leave the chunks to be read as the next request.
    if (framing_ == framing_verdict::sound && !chunked() &&
        !request_.field("transfer-encoding").empty()) {
        framing_ = framing_verdict::bad_request;
    }
    if (framing_ != framing_verdict::sound) ec = boost::beast::http::error::bad_transfer_encoding;
}

void request_reader::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                       boost::beast::error_code&) {
    // Nothing is set aside for an announced length: memory comes as the bytes do.
    announced_ = content_length.value_or(0);
}

void request_reader::keep(boost::beast::string_view bytes) {
    if (discarding_) return;
    byte_buffer& body = request_.body;
    const std::size_t needed = body.size() + bytes.size();
    if (needed > body.capacity()) {
        std::uint64_t room = std::max(needed, body.capacity() + body.capacity() / 2);
        // The parser never lets more than the announced length through.
        if (announced_ > 0) room = std::min(room, announced_);
        body.reserve(static_cast<std::size_t>(room));
    }
    body.append(std::string_view(bytes.data(), bytes.size()));
}

std::size_t request_reader::on_body_impl(boost::beast::string_view body,
                                         boost::beast::error_code&) {
    keep(body);
    return body.size();
}

void request_reader::on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                                          boost::beast::error_code&) {}

std::size_t request_reader::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                               boost::beast::error_code&) {
    keep(body);
    return body.size();
}

void request_reader::on_finish_impl(boost::beast::error_code&) {}

}  // namespace vexor::server

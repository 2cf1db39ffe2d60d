// Reading a visitor's request: Beast's HTTP/1.1 parser, with the fields kept in arrival order and
// the body collected whole up to a limit.
#pragma once

#include "common/byte_buffer.hpp"
#include "protocol/message.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vexor::server {

/// A visitor's request as read.
struct visitor_request {
    std::string method;
    std::string target;
    unsigned version = 11;        // 10 or 11
    protocol::header_list fields; // in arrival order, names as received
    byte_buffer body;             // de-chunked

    /// The value of the first field named `name` (any letter case), or "" without one.
    std::string_view field(std::string_view name) const;
};

/// `request` as Beast's request type, for a WebSocket opening handshake.
boost::beast::http::request<boost::beast::http::empty_body> handshake_request(
    const visitor_request& request);

/// A request parser for one request; its limits refuse a head over `head_limit` bytes and a body
/// over `body_limit` bytes (http::error::header_limit, http::error::body_limit).
class request_reader final : public boost::beast::http::basic_parser<true> {
public:
    request_reader(std::uint32_t head_limit, std::uint64_t body_limit);

    /// The request read so far; complete once is_done().
    visitor_request& get() { return request_; }

private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                         boost::beast::string_view target, int version,
                         boost::beast::error_code&) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override;
    void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                       boost::beast::string_view value, boost::beast::error_code&) override;
    void on_header_impl(boost::beast::error_code&) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                           boost::beast::error_code&) override;
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                              boost::beast::error_code&) override;
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code&) override;
    void on_finish_impl(boost::beast::error_code&) override;

    visitor_request request_;
};

}  // namespace vexor::server

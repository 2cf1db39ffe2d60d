// Reading a visitor's request: Beast's HTTP/1.1 parser, with the fields kept in arrival order, the
// framing checked, and the body collected whole up to a limit as it arrives.
#pragma once

#include "common/byte_buffer.hpp"
#include "protocol/message.hpp"
#include "server/http/message_framing.hpp"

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
    protocol::header_list fields; // of the head, in arrival order, names as received
    byte_buffer body;             // de-chunked; trailer fields are not kept

    /// The value of the first field named `name` (any letter case), or "" without one.
    std::string_view field(std::string_view name) const;
};

/// `request` as Beast's request type, for a WebSocket opening handshake.
boost::beast::http::request<boost::beast::http::empty_body> handshake_request(
    const visitor_request& request);

/// A request parser for one request; its limits refuse a head over `head_limit` bytes and a body
/// over `body_limit` bytes (http::error::header_limit, http::error::body_limit). A head whose
/// framing is not sound ends the parse with http::error::bad_transfer_encoding, before any body
/// byte; framing() then says why. The body's memory grows with what arrives, never past an
/// announced length.
class request_reader final : public boost::beast::http::basic_parser<true> {
public:
    request_reader(std::uint32_t head_limit, std::uint64_t body_limit);

    /// The request read so far; complete once is_done().
    visitor_request& get() { return request_; }

    /// The verdict on the head's framing; `sound` until the head is in.
    framing_verdict framing() const { return framing_; }

    /// From now on the body is read and dropped: for a request answered without its body, whose
    /// connection goes on.
    void discard_body();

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

    // Keeps `bytes` of the body, growing its buffer by half again at most, up to the announced
    // length.
    void keep(boost::beast::string_view bytes);

    visitor_request request_;
    std::uint64_t announced_ = 0;  // Content-Length; 0 for a chunked body
    framing_verdict framing_ = framing_verdict::sound;
    bool head_done_ = false;
    bool discarding_ = false;
};

}  // namespace vexor::server

// Reading the application's reply: Beast's HTTP/1.1 parser with the status and fields going
// straight into an http_reply and the body into its buffer, no header container in between.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>

#include "client/http_client.hpp"

namespace vexor::client {

/// Parses one reply into `reply`: its status, its header fields in order (the trailers of a
/// chunked body are not among them), and its de-chunked body. Framing, limits and keep_alive()
/// are the base parser's; a body that cannot be had in memory fails with buffer_overflow.
class reply_parser final : public boost::beast::http::basic_parser<false> {
  public:
    explicit reply_parser(http_reply& reply) : reply_(reply) {}

  private:
    using field = boost::beast::http::field;
    using verb = boost::beast::http::verb;
    using string_view = boost::beast::string_view;
    using error_code = boost::system::error_code;

    void on_request_impl(verb, string_view, string_view, int, error_code&) override {}
    void on_response_impl(int status, string_view, int, error_code&) override;
    void on_field_impl(field, string_view name, string_view value, error_code&) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
        return on_body_impl(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    http_reply& reply_;
};

}  // namespace vexor::client

// Fuzz target: the client's rules for a relayed request and its reply. The request for the local
// application never leaves http://localhost:<port>, sends no hop-by-hop field and no line break of
// its own, and its head parses back as what was built; the reply's relayed fields are clean and
// its ProxyResponse decodes to them.
// Input: the local port and the reply status (2 bytes each), then NUL-separated fields: method,
// path, body_b64, and name/value pairs used as the request's and the reply's fields.
#include "fuzz_support.hpp"

#include "client/http_client.hpp"
#include "client/http_rules.hpp"
#include "client/proxy_request.hpp"
#include "common/http_text.hpp"
#include "protocol/base64.hpp"
#include "protocol/message.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

namespace {

namespace http = boost::beast::http;
using vexor::protocol::header_list;

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

void check_request(const vexor::client::http_request& built, std::uint16_t port) {
    // The target stays at the local origin: read back after the origin, it names that origin.
    FUZZ_CHECK(built.target.starts_with('/'));
    const std::string url = "http://localhost:" + std::to_string(port) + built.target;
    const auto parsed = boost::urls::parse_absolute_uri(url);
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK(parsed->host_type() == boost::urls::host_type::name);
    FUZZ_CHECK(parsed->encoded_host() == "localhost");
    FUZZ_CHECK(parsed->port_number() == port);
    FUZZ_CHECK(parsed->encoded_target() == built.target);

    for (const auto& [name, value] : built.fields) {
        FUZZ_CHECK(!vexor::client::is_hop_by_hop(name));
        FUZZ_CHECK(vexor::is_http_token(name));
        FUZZ_CHECK(name == vexor::to_lower(name));
        FUZZ_CHECK(!has_line_break(value) && value.find('\0') == std::string::npos);
    }

    vexor::client::http_request sent{built.method, built.target, built.fields,
                             vexor::body_bytes::whole(vexor::byte_buffer::copy_of(built.body.view()))};
    vexor::client::prepare_for_sending(sent, port);
    const std::string head = vexor::client::request_head(sent);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(head), ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(parser.is_header_done());
    FUZZ_CHECK(used == head.size());
    const auto& request = parser.get();
    FUZZ_CHECK(request.method_string() == sent.method);
    FUZZ_CHECK(request.target() == sent.target);
    // The parser's field container groups equal names: compare both sides sorted by name, each
    // name's values in their order.
    header_list received;
    for (const auto& field : request) {
        received.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    header_list expected;
    for (const auto& [name, value] : sent.fields) {
        // The parser drops the whitespace around a value, which the line itself may carry.
        expected.emplace_back(name, std::string(vexor::trim_whitespace(value)));
    }
    const auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(received.begin(), received.end(), by_name);
    std::stable_sort(expected.begin(), expected.end(), by_name);
    FUZZ_CHECK(received == expected);
}

void check_reply(std::uint16_t status, const header_list& arrived, std::string_view body) {
    // The reply parser only delivers fields with token names.
    header_list fields;
    for (const auto& pair : arrived) {
        if (vexor::is_http_token(pair.first)) fields.push_back(pair);
    }
    const header_list relayed = vexor::client::relayed_response_headers(fields);
    for (const auto& [name, value] : relayed) {
        FUZZ_CHECK(name == vexor::to_lower(name));
        FUZZ_CHECK(vexor::client::is_relayable_value(value));
    }
    vexor::client::http_reply reply{status, fields, vexor::byte_buffer::copy_of(body)};
    const auto message = vexor::client::make_proxy_response("r1", std::move(reply));
    const auto decoded = vexor::protocol::decode_message(
        message.head + vexor::protocol::base64_encode(message.body.view()) + message.tail);
    FUZZ_CHECK(decoded.has_value());
    const auto* response = std::get_if<vexor::protocol::ProxyResponse>(&*decoded);
    FUZZ_CHECK(response != nullptr);
    FUZZ_CHECK(response->status == status);
    FUZZ_CHECK(response->headers == relayed);
    FUZZ_CHECK(vexor::protocol::base64_decode(response->body_b64).value() == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vexor::fuzz::input_reader in(data, size);
    const std::uint16_t port = in.u16();
    const std::uint16_t status = in.u16();
    const std::string_view method = in.field();
    const std::string_view path = in.field();
    const std::string_view body_b64 = in.field();
    header_list headers;
    while (in.more()) {
        const std::string_view name = in.field();
        headers.emplace_back(name, in.field());
    }

    // The body as the tunnel hands it over: decoded, or marked as not valid Base64.
    vexor::client::received_body body;
    if (auto bytes = vexor::protocol::base64_decode(body_b64)) {
        body.bytes = vexor::body_bytes::whole(vexor::byte_buffer::copy_of(*bytes));
    } else {
        body.valid = false;
    }
    const auto built = vexor::client::make_local_request(method, path, headers, std::move(body), port);
    if (built) {
        FUZZ_CHECK(built->method == method);
        check_request(*built, port);
    }
    check_reply(status, headers, body_b64);
    return 0;
}

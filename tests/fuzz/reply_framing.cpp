// Fuzz target: the head of a relayed reply, built from a tunnel client's proxy_response. It is
// one status line and field lines, each ended by CRLF, with no other CR or LF; it parses as an
// HTTP/1.1 response head with the status given, and the server's framing is the only framing.
// Input: the status (2 bytes), a flags byte (method, version, keep-alive), the body size
// (4 bytes), then NUL-separated field names and values.
#include "fuzz_support.hpp"

#include "common/http_text.hpp"
#include "server/http/reply_framing.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <limits>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;

constexpr std::array<std::string_view, 4> methods{"GET", "HEAD", "POST", "OPTIONS"};

// Every CR starts a CRLF and every LF ends one.
bool only_crlf_line_ends(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexor::server;
    vexor::fuzz::input_reader in(data, size);
    const std::uint16_t status = in.u16();
    const std::uint8_t flags = in.byte();
    const std::size_t body_size = in.u32();
    vexor::protocol::header_list fields;
    while (in.more()) {
        const std::string_view name = in.field();
        fields.emplace_back(name, in.field());
    }
    const reply_context context{methods[flags & 3], (flags & 4) ? 10u : 11u, (flags & 8) != 0};

    const auto head = relayed_reply_head(status, fields, body_size, context);
    FUZZ_CHECK(head.has_value() == (status >= 200 && status <= 999));
    if (!head) return 0;
    FUZZ_CHECK(head->starts_with("HTTP/1.1 " + std::to_string(status) + " "));
    FUZZ_CHECK(head->ends_with("\r\n\r\n"));
    FUZZ_CHECK(head->find("\r\n\r\n") == head->size() - 4);
    FUZZ_CHECK(only_crlf_line_ends(*head));

    http::response_parser<http::empty_body> parser;
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    parser.skip(true);  // the head alone, whatever body it announces
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(*head), ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(parser.is_header_done());
    FUZZ_CHECK(used == head->size());
    const auto& reply = parser.get();
    FUZZ_CHECK(reply.result_int() == status);
    FUZZ_CHECK(reply.version() == 11);
    FUZZ_CHECK(!parser.chunked());
    if (reply_has_body(status, context.method)) {
        FUZZ_CHECK(parser.content_length().has_value());
        FUZZ_CHECK(*parser.content_length() == body_size);
    }
    for (const auto& field : reply) {
        FUZZ_CHECK(!vexor::iequals(field.name_string(), "transfer-encoding"));
    }
    return 0;
}

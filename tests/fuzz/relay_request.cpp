// Fuzz target: a visitor's request, as read from the wire, turned into the proxy_request text for
// the tunnel client. The text decodes to what was read, less the fields that concern one
// connection, plus the forwarding fields; no field carries a line break.
// Input: a flags byte (rewrite Host, https), the rewrite port (2 bytes), then the request bytes.
#include "fuzz_support.hpp"

#include "common/http_text.hpp"
#include "protocol/base64.hpp"
#include "protocol/message.hpp"
#include "server/http/relay_request.hpp"
#include "server/http/request_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace {

using vexor::protocol::header_list;

// Reads one request from `bytes` as the visitor connection does; nothing unless it is complete.
std::optional<vexor::server::visitor_request> read_request(std::string_view bytes) {
    vexor::server::request_reader reader(16 * 1024, 64 * 1024);
    boost::beast::error_code ec;
    while (!bytes.empty() && !reader.is_done()) {
        const std::size_t used = reader.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec) return std::nullopt;  // need_more included: the input ended early
        bytes.remove_prefix(used);
    }
    if (!reader.is_done()) {
        reader.put_eof(ec);
        if (ec || !reader.is_done()) return std::nullopt;
    }
    return std::move(reader.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexor::server;
    vexor::fuzz::input_reader in(data, size);
    const std::uint8_t flags = in.byte();
    const std::uint16_t port = in.u16();
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 3, size < 3 ? 0 : size - 3);

    const auto request = read_request(bytes);
    if (!request) return 0;
    const auto path = relayed_path(request->target);
    if (!path) return 0;
    FUZZ_CHECK(path->starts_with('/'));
    const auto [path_only, query] = split_path_query(*path);
    FUZZ_CHECK(path_only.find('?') == std::string::npos);
    FUZZ_CHECK(*path == (path->find('?') == std::string::npos ? path_only
                                                              : path_only + "?" + query));

    const forwarding context{"203.0.113.9", (flags & 2) ? "https" : "http",
                             (flags & 1) ? std::optional(port) : std::nullopt};
    const header_list relayed = relayed_headers(request->fields, context);
    FUZZ_CHECK(relayed.size() >= 2);
    const std::size_t proto_at = relayed.back().first == "X-Forwarded-Host" ? relayed.size() - 2
                                                                           : relayed.size() - 1;
    FUZZ_CHECK(relayed[proto_at].first == "X-Forwarded-Proto");
    FUZZ_CHECK(relayed[proto_at].second == context.scheme);
    FUZZ_CHECK(proto_at >= 1);
    const std::size_t for_at = proto_at - 1;
    FUZZ_CHECK(relayed[for_at].first == "X-Forwarded-For");
    FUZZ_CHECK(relayed[for_at].second.ends_with(context.client_address));

    // Only the fields before X-Forwarded-For came from the visitor. The server's own
    // X-Forwarded-* fields are exempt from the Connection check: a visitor whose Connection field
    // names one of them has its own copy dropped, and the server's copy must still follow.
    const auto options = connection_options(request->fields);
    for (std::size_t i = 0; i < relayed.size(); ++i) {
        const auto& [name, value] = relayed[i];
        FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
        if (i >= for_at) continue;
        FUZZ_CHECK(!is_dropped_field(name, options));
        // The visitor's own forwarding fields never pass as they are: X-Forwarded-For is merged
        // into the server's, the others are dropped, however they are spelt.
        FUZZ_CHECK(!is_forwarding_field(name));
        FUZZ_CHECK(!vexor::iequals(name, "forwarded") && !vexor::iequals(name, "x_real_ip"));
    }

    const std::string text = vexor::protocol::encode_proxy_request(
        "v1", request->method, *path, relayed, request->body.view());
    const auto decoded = vexor::protocol::decode_message(text);
    FUZZ_CHECK(decoded.has_value());
    const auto* message = std::get_if<vexor::protocol::ProxyRequest>(&*decoded);
    FUZZ_CHECK(message != nullptr);
    FUZZ_CHECK(message->method == request->method);
    FUZZ_CHECK(message->path == *path);
    FUZZ_CHECK(message->headers == relayed);
    FUZZ_CHECK(vexor::protocol::base64_decode(message->body_b64).value() == request->body.view());
    return 0;
}

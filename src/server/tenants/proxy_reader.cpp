// The PROXY header read in the steps its own framing gives: the signature, then a version 1 line
// byte by byte or a version 2 header by its length field.
#include "server/tenants/proxy_reader.hpp"

#include "common/asio_aliases.hpp"
#include "server/tenants/proxy_header.hpp"

#include <boost/asio/read.hpp>

#include <string>

namespace vexor::server::tenants {
namespace {

// Enough to tell the versions apart: "PROXY " begins a line, "\r\n\r\n\0\r\nQ" the binary form;
// either header is longer.
constexpr std::size_t signature_bytes = 8;
constexpr std::size_t v2_fixed_bytes = 16;

// How many more bytes the header needs, from what has come of it.
std::size_t still_needed(const std::string& bytes) {
    if (bytes.starts_with("PROXY")) return 1;  // a line: until its end
    if (bytes.size() < v2_fixed_bytes) return v2_fixed_bytes - bytes.size();
    const std::size_t length = (static_cast<unsigned char>(bytes[14]) << 8) |
                               static_cast<unsigned char>(bytes[15]);
    const std::size_t whole = v2_fixed_bytes + length;
    return whole > bytes.size() ? whole - bytes.size() : 0;
}

}  // namespace

boost::asio::awaitable<proxied> read_proxy_header(boost::beast::tcp_stream& stream,
                                                  std::chrono::seconds timeout) {
    stream.expires_after(timeout);
    std::string bytes;
    std::size_t wanted = signature_bytes;
    while (wanted > 0 && bytes.size() + wanted <= max_proxy_v2_header) {
        const std::size_t had = bytes.size();
        bytes.resize(had + wanted);
        auto [ec, n] = co_await asio::async_read(
            stream, asio::buffer(bytes.data() + had, wanted), use_tuple);
        if (ec) co_return proxied{};
        const proxy_parse parsed = parse_proxy_header(bytes);
        if (const auto* header = std::get_if<proxy_header>(&parsed)) {
            stream.expires_never();
            if (header->length != bytes.size()) co_return proxied{};
            proxied out{true, std::nullopt};
            if (header->source) out.source = header->source->address();
            co_return out;
        }
        if (std::holds_alternative<proxy_invalid>(parsed)) co_return proxied{};
        wanted = still_needed(bytes);
    }
    co_return proxied{};
}

}  // namespace vexor::server::tenants

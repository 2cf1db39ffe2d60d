// Fuzz target: the server URL that `start` connects to, from --server, --server-port and
// PERSIST_SERVER_URL, and the reading of that URL into what the opening handshake sends.
// Input: a flags byte, the port (2 bytes), then --server and PERSIST_SERVER_URL NUL-separated.
#include "fuzz_support.hpp"

#include "client/cli.hpp"
#include "client/tunnel_connection.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Text that can stand in a request line or a header line: no controls, no space.
bool is_line_safe(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vexor::fuzz::input_reader in(data, size);
    const std::uint8_t flags = in.byte();
    const std::uint16_t port = in.u16();
    const std::string_view server = in.field();
    const std::string_view persist = in.field();

    const std::optional<std::uint16_t> server_port =
        (flags & 1) ? std::optional(port) : std::nullopt;
    const std::optional<std::string> persist_url =
        (flags & 2) ? std::optional(std::string(persist)) : std::nullopt;
    const std::string url = vexor::client::resolve_server_url(server, server_port, persist_url);

    const std::string_view source = persist_url ? std::string_view(*persist_url) : server;
    if (!server_port) {
        FUZZ_CHECK(url == source);
    } else {
        const std::string_view scheme = source.starts_with("wss://") ? "wss://" : "ws://";
        FUZZ_CHECK(url.starts_with(scheme));
        std::string port(1, ':');
        port += std::to_string(*server_port);
        FUZZ_CHECK(url.ends_with(port));
        // The host keeps no colon of its own, except inside an IPv6 literal's brackets.
        const std::string_view host =
            std::string_view(url).substr(scheme.size(), url.size() - scheme.size() - port.size());
        const std::size_t colon = host.find(':');
        FUZZ_CHECK(colon == std::string_view::npos ||
                   (host.starts_with('[') && host.find(']') == host.size() - 1));
    }

    const auto target = vexor::client::parse_tunnel_url(url + "/ws");
    if (!target) return 0;
    FUZZ_CHECK(!target->host.empty());
    FUZZ_CHECK(!target->port.empty());  // leading zeros allowed
    FUZZ_CHECK(std::all_of(target->port.begin(), target->port.end(),
                           [](char c) { return c >= '0' && c <= '9'; }));
    FUZZ_CHECK(std::stoul(target->port) <= 65535);
    FUZZ_CHECK(target->target.starts_with('/'));
    FUZZ_CHECK(is_line_safe(target->target));
    FUZZ_CHECK(is_line_safe(target->host_header));
    return 0;
}

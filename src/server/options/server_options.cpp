// The values of the server's options: the version, listen addresses and node names.
#include "server/options/server_options.hpp"

#include "server/options/counts.hpp"

#include <boost/asio/ip/address.hpp>

namespace vexor::server {

// Builds the version line, reads and writes listen addresses, and checks node names. A
// listen_address holds its host without brackets, so parse_listen_address strips them from IPv6
// text and describe puts them back.
std::string version_line() { return std::string("vexor-server ") + VEXOR_VERSION; }

std::optional<listen_address> parse_listen_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // A bracket that ends the text leaves an empty substr here, so "[::1]" without a port is
        // refused.
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return std::nullopt;
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        boost::system::error_code ec;
        // Unbracketed hosts must be IPv4: "::1:80" splits into "::1" and "80" and fails here.
        boost::asio::ip::make_address_v4(std::string(host), ec);
        if (ec) return std::nullopt;
    }
    // Port 0 is in range; the upper bound keeps the cast to 16 bits lossless.
    auto number = parse_number(port, 0, 65535);
    if (!number) return std::nullopt;
    return listen_address{std::string(host), static_cast<std::uint16_t>(*number)};
}

std::string describe(const listen_address& address) {
    // Only an IPv6 host contains a colon, and without brackets its end would blur into the port.
    return address.host.find(':') == std::string::npos
               ? address.host + ":" + std::to_string(address.port)
               : "[" + address.host + "]:" + std::to_string(address.port);
}

bool valid_node_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace vexor::server

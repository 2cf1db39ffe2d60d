// Walking X-Forwarded-For from the right through trusted proxies.
#include "server/tenants/forwarded_for.hpp"

#include "common/http_text.hpp"
#include "server/options/counts.hpp"

#include <string>
#include <vector>

namespace vexor::server::tenants {
namespace {

namespace ip = boost::asio::ip;

// The port's value is thrown away. Only its form counts, so an element with junk after the colon
// is refused whole rather than half read.
bool is_port(std::string_view text) { return parse_number(text, 0, 65535).has_value(); }

}  // namespace

std::optional<ip::address> parse_forwarded_element(std::string_view element) {
    element = trim_whitespace(element);
    boost::system::error_code ec;
    ip::address address;
    if (element.starts_with('[')) {
        const auto close = element.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view after = element.substr(close + 1);
        if (!after.empty() && !(after.front() == ':' && is_port(after.substr(1)))) {
            return std::nullopt;
        }
        // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 give
        // "::1". The v6 parser refuses a bracketed IPv4 address.
        address = ip::make_address_v6(std::string(element.substr(1, close - 1)), ec);
    } else if (const auto colon = element.find(':');
               colon != std::string_view::npos && element.find(':', colon + 1) == element.npos) {
        // Exactly one colon can only be IPv4 with a port. A bare IPv6 address has at least two and
        // falls to the last branch.
        if (!is_port(element.substr(colon + 1))) return std::nullopt;
        address = ip::make_address_v4(std::string(element.substr(0, colon)), ec);
    } else {
        address = ip::make_address(std::string(element), ec);
    }
    // A zone index names an interface of the proxy's machine, not a visitor.
    if (ec || (address.is_v6() && address.to_v6().scope_id() != 0)) return std::nullopt;
    return address;
}

ip::address forwarded_visitor(const ip::address& peer, const address_ranges& trusted,
                              std::span<const std::string_view> fields) {
    ip::address hop = peer;
    // An untrusted peer may have written the fields itself, so they are not even read.
    if (!trusted.contains(to_peer_address(hop))) return hop;
    // Several fields form one list in request order: "a, b" followed by "c" is walked c, b, a.
    for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
        const std::vector<std::string_view> elements = comma_items(*field);
        for (auto element = elements.rbegin(); element != elements.rend(); ++element) {
            const auto address = parse_forwarded_element(*element);
            if (!address) return hop;
            hop = *address;
            if (!trusted.contains(to_peer_address(hop))) return hop;
        }
    }
    // Also reached with no fields or only empty ones, where the hop is still the peer.
    return hop;
}

}  // namespace vexor::server::tenants

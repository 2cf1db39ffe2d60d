// Origins compared in their canonical form.
#include "server/inspector/origin_check.hpp"

#include "common/http_text.hpp"

#include <charconv>
#include <optional>

namespace vexor::server::inspector {
namespace {

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// "scheme://host[:port]" in canonical form, or nothing for anything else (a path, userinfo,
// another scheme, a port that is not a number).
std::optional<std::string> canonical(std::string_view origin) {
    const auto separator = origin.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const std::string scheme = to_lower(origin.substr(0, separator));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view authority = origin.substr(separator + 3);
    if (authority.empty() || authority.find_first_of("/?#@ \t") != std::string_view::npos) {
        return std::nullopt;
    }
    // The port follows the last colon, unless that colon is inside an IPv6 literal.
    std::string_view host = authority;
    std::uint16_t port = default_port(scheme);
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        host = authority.substr(0, colon);
        const std::string_view digits = authority.substr(colon + 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
    }
    if (host.empty()) return std::nullopt;
    return public_origin(scheme, host, port);
}

}  // namespace

std::string public_origin(std::string_view scheme, std::string_view host, std::uint16_t port) {
    std::string origin = to_lower(scheme) + "://" + to_lower(host);
    if (port != default_port(to_lower(scheme))) origin += ':' + std::to_string(port);
    return origin;
}

bool same_origin(std::string_view origin, std::string_view expected) {
    const auto offered = canonical(origin);
    return offered && *offered == expected;
}

}  // namespace vexor::server::inspector

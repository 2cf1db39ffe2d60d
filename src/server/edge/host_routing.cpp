// Host and path routing.
#include "server/edge/host_routing.hpp"

#include "common/http_text.hpp"

#include <cctype>

namespace vexor::server {
namespace {

// A DNS label: letters, digits and inner hyphens.
bool is_label(std::string_view text) {
    // The empty test comes first because front() and back() are undefined on an empty view.
    if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') {
        return false;
    }
    for (const char c : text) {
        // The cast is needed: isalnum is undefined for a negative char. A dot fails here, so a
        // name of several labels is refused.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A registered name or IPv4 address: unreserved characters, sub-delims and %-escapes.
bool is_reg_name(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) !=
                                   std::string_view::npos) {
            continue;
        }
        // An escape needs two hex digits after the percent sign. In "%4" (size 2, i = 0) i + 2
        // reaches the size, so the text is refused before text[i + 2] is read.
        if (c != '%' || i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) {
            return false;
        }
        i += 2;
    }
    return true;
}

bool is_port(std::string_view text) {
    // At most five digits keep value under 100000, so it cannot overflow. Empty text passes as 0,
    // which lets "host:" through.
    if (text.size() > 5) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// The authority of an absolute-form target ("scheme://authority/path?query"), or nothing for a
// target of another form.
std::optional<std::string_view> target_authority(std::string_view target) {
    const auto mark = target.find("://");
    if (mark == 0 || mark == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = target.substr(0, mark);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    for (const char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    const std::string_view rest = target.substr(mark + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

// The parts returned are views into `text`, which must outlive them. Empty text is accepted and
// gives an empty host and port.
std::optional<authority_parts> split_authority(std::string_view text) {
    authority_parts parts;
    std::string_view after;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        for (const char c : text.substr(1, close - 1)) {
            if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
        }
        parts.host = text.substr(0, close + 1);
        after = text.substr(close + 1);
    } else {
        // Cutting at the first colon refuses an IPv6 address without brackets: "::1" gives an
        // empty host and leaves ":1" as the port, which is not all digits.
        parts.host = text.substr(0, text.find(':'));
        if (!is_reg_name(parts.host)) return std::nullopt;
        after = text.substr(parts.host.size());
    }
    if (!after.empty()) {
        if (after.front() != ':' || !is_port(after.substr(1))) return std::nullopt;
        parts.port = after.substr(1);
    }
    return parts;
}

request_route route_request(unsigned version, std::string_view target,
                            const protocol::header_list& fields, std::string_view domain) {
    std::optional<std::string_view> host;
    for (const auto& [name, value] : fields) {
        if (!iequals(name, "host")) continue;
        if (host) return bad_host{"The request has more than one Host field."};
        host = value;
    }
    if (!host && version >= 11) return bad_host{"The request has no Host field."};
    if (host && !host->empty() && !split_authority(*host)) {
        return bad_host{"The request's Host is not a host and port."};
    }
    // An HTTP/1.0 request may lack Host; it then counts as the server's own unless its target
    // names a tunnel.
    const host_route by_host = host ? route_host(*host, domain) : host_route{own_host{}};
    const auto authority = target_authority(target);
    if (!authority) {
        if (std::holds_alternative<tunnel_host>(by_host)) return std::get<tunnel_host>(by_host);
        return own_host{};
    }
    // A target that names its host is where the request goes, whatever Host says.
    if (authority->find('@') != std::string_view::npos || !split_authority(*authority)) {
        return bad_host{"The request target's host is not a host and port."};
    }
    const host_route by_target = route_host(*authority, domain);
    if (const auto* named = std::get_if<tunnel_host>(&by_target)) {
        const auto* also = std::get_if<tunnel_host>(&by_host);
        // Both names come from route_host in lower case, so letter case makes no conflict. A Host
        // that names no tunnel makes none either: the target wins.
        if (also && also->name != named->name) {
            return bad_host{"The request target and Host name different tunnels."};
        }
        return *named;
    }
    return own_host{};
}

host_route route_host(std::string_view host, std::string_view domain) {
    // An IPv6 literal is never a tunnel's host.
    if (host.starts_with('[')) return own_host{};
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.ends_with('.')) host.remove_suffix(1);
    // This keeps the subtractions below from wrapping and leaves room for a label and its dot.
    // With the domain "example.com" (11), "a.example.com" (13) passes and its label has 13 - 11 -
    // 1 = 1 character.
    if (host.size() <= domain.size() + 1) return own_host{};
    const std::string_view suffix = host.substr(host.size() - domain.size());
    const std::string_view label = host.substr(0, host.size() - domain.size() - 1);
    // The character before the suffix must be a dot: "myxexample.com" ends in the domain's
    // letters, but has an 'x' there and is the server's own.
    if (host[label.size()] != '.' || !iequals(suffix, domain) || !is_label(label)) {
        return own_host{};
    }
    return tunnel_host{to_lower(label)};
}

own_path route_own_path(std::string_view target) {
    // Paths must match exactly: "/ws?x=1" is the tunnel endpoint, "/ws/" is not found.
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/ws") return own_path::tunnel_endpoint;
    if (path == "/healthz") return own_path::health;
    if (path == "/" || path.empty()) return own_path::index;
    return own_path::not_found;
}

}  // namespace vexor::server

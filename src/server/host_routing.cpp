// Host and path routing.
#include "server/host_routing.hpp"

#include "common/http_text.hpp"

#include <cctype>

namespace vexor::server {
namespace {

// A DNS label: letters, digits and inner hyphens.
bool is_label(std::string_view text) {
    // The empty test must come first, since front() and back() are undefined on an empty view. 63
    // is the longest label DNS allows.
    if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') {
        return false;
    }
    for (const char c : text) {
        // isalnum is undefined for negative values, hence the cast. A dot fails here, so a.b is
        // not one label.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
}

}  // namespace

host_route route_host(std::string_view host, std::string_view domain) {
    // An IPv6 literal is never a tunnel's host.
    if (host.starts_with('[')) return own_host{};
    // The port goes before the trailing dot: app.example.com.:8080 becomes app.example.com.
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.ends_with('.')) host.remove_suffix(1);
    // Leaves room for a label and its dot, and keeps the subtractions below from wrapping around.
    if (host.size() <= domain.size() + 1) return own_host{};
    const std::string_view suffix = host.substr(host.size() - domain.size());
    const std::string_view label = host.substr(0, host.size() - domain.size() - 1);
    // With domain example.com, app.example.com splits at index 3, a dot. myexample.com has a y
    // where the dot belongs, so it is the server's own host.
    if (host[label.size()] != '.' || !iequals(suffix, domain) || !is_label(label)) {
        return own_host{};
    }
    // Lower case makes App and app the same tunnel.
    return tunnel_host{to_lower(label)};
}

own_path route_own_path(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/ws") return own_path::tunnel_endpoint;
    if (path == "/healthz") return own_path::health;
    if (path == "/" || path.empty()) return own_path::index;
    return own_path::not_found;
}

}  // namespace vexor::server

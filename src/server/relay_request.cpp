// Shaping a visitor's request for the tunnel.
#include "server/relay_request.hpp"

#include "common/http_text.hpp"
#include "protocol/utf8.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>

namespace vexor::server {

std::vector<std::string_view> connection_options(const protocol::header_list& fields) {
    std::vector<std::string_view> options;
    for (const auto& [name, value] : fields) {
        if (!iequals(name, "connection")) continue;
        const auto items = comma_items(value);
        options.insert(options.end(), items.begin(), items.end());
    }
    return options;
}

bool is_dropped_field(std::string_view name, const std::vector<std::string_view>& options) {
    return is_connection_field(name) ||
           std::any_of(options.begin(), options.end(),
                       [name](std::string_view option) { return iequals(name, option); });
}

bool is_connection_field(std::string_view name) {
    static constexpr std::array<std::string_view, 11> names{
        "connection",          "keep-alive", "proxy-connection", "proxy-authenticate",
        "proxy-authorization", "te",         "trailer",          "trailers",
        "transfer-encoding",   "upgrade",    "expect"};
    return std::any_of(names.begin(), names.end(),
                       [name](std::string_view known) { return iequals(name, known); });
}

protocol::header_list relayed_headers(const protocol::header_list& fields,
                                      const forwarding& context) {
    const auto options = connection_options(fields);
    protocol::header_list out;
    out.reserve(fields.size() + 3);
    std::string forwarded_for;
    std::string_view host;
    bool host_seen = false;
    for (const auto& [name, value] : fields) {
        if (is_dropped_field(name, options)) continue;
        // HTTP allows any byte above 0x7F in a value, but one field that is not UTF-8 would make
        // the whole proxy_request unreadable, and the visitor would wait for a reply in vain.
        if (!protocol::is_valid_utf8(name) || !protocol::is_valid_utf8(value)) continue;
        if (iequals(name, "x-forwarded-for")) {
            if (auto v = trim_whitespace(value); !v.empty()) {
                if (!forwarded_for.empty()) forwarded_for += ", ";
                forwarded_for += v;
            }
            continue;
        }
        if (iequals(name, "x-forwarded-proto") || iequals(name, "x-forwarded-host")) continue;
        if (iequals(name, "host")) {
            if (!host_seen) host = value;
            host_seen = true;
            if (context.rewrite_host_port) {
                out.emplace_back(name, "localhost:" + std::to_string(*context.rewrite_host_port));
                continue;
            }
        }
        out.emplace_back(name, value);
    }
    if (!forwarded_for.empty()) forwarded_for += ", ";
    forwarded_for += context.client_address;
    out.emplace_back("X-Forwarded-For", std::move(forwarded_for));
    out.emplace_back("X-Forwarded-Proto", std::string(context.scheme));
    if (host_seen) out.emplace_back("X-Forwarded-Host", std::string(host));
    return out;
}

std::optional<std::string> relayed_path(std::string_view target) {
    // A message cannot carry the target otherwise (see relayed_headers).
    if (!protocol::is_valid_utf8(target)) return std::nullopt;
    if (target.starts_with('/')) return std::string(target);
    // A request to a proxy names the whole URL; only its path and query concern the application.
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url || !url->has_authority()) return std::nullopt;
    std::string path(url->encoded_path());
    // Boost.URL 1.81 reads "http://h:x/p" as host "h", an empty port and the path "x/p". A path
    // after an authority begins with "/", and the client refuses any other.
    if (!path.empty() && path.front() != '/') return std::nullopt;
    if (path.empty()) path = "/";
    if (url->has_query()) {
        path += '?';
        path += url->encoded_query();
    }
    return path;
}

std::pair<std::string, std::string> split_path_query(std::string_view path) {
    const auto mark = path.find('?');
    if (mark == std::string_view::npos) return {std::string(path), std::string()};
    return {std::string(path.substr(0, mark)), std::string(path.substr(mark + 1))};
}

}  // namespace vexor::server

// Shaping a visitor's request for the tunnel.
#include "server/http/relay_request.hpp"

#include "common/http_text.hpp"
#include "protocol/hex.hpp"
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

bool is_connection_field(std::string_view name) { return is_named(name, server_hop_by_hop); }

bool is_forwarding_field(std::string_view name) {
    static constexpr std::string_view names[] = {
        "forwarded",        "x-real-ip",         "x-forwarded-for",    "x-forwarded-host",
        "x-forwarded-proto", "x-forwarded-port", "x-forwarded-prefix", "x-forwarded-server"};
    return std::any_of(std::begin(names), std::end(names), [name](std::string_view known) {
        if (name.size() != known.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            const char c = name[i] == '_' ? '-' : ascii_lower(name[i]);
            if (c != known[i]) return false;
        }
        return true;
    });
}

namespace {

// Writes pairs over a list's earlier ones, which keep their memory; the list ends with the last.
class pair_writer {
public:
    explicit pair_writer(protocol::header_list& out) : out_(out) {}
    pair_writer(const pair_writer&) = delete;
    pair_writer& operator=(const pair_writer&) = delete;
    ~pair_writer() { out_.resize(used_); }

    /// A pair named `name`, whose value the caller writes.
    std::string& add(std::string_view name) {
        if (used_ == out_.size()) out_.emplace_back();
        auto& [to_name, to_value] = out_[used_++];
        to_name.assign(name);
        to_value.clear();
        return to_value;
    }
    void add(std::string_view name, std::string_view value) { add(name).assign(value); }

private:
    protocol::header_list& out_;
    std::size_t used_ = 0;
};

}  // namespace

protocol::header_list relayed_headers(const protocol::header_list& fields,
                                      const forwarding& context) {
    protocol::header_list out;
    out.reserve(fields.size() + 3);
    relayed_headers(fields, context, out);
    return out;
}

void relayed_headers(const protocol::header_list& fields, const forwarding& context,
                     protocol::header_list& out) {
    const auto options = connection_options(fields);
    pair_writer writer(out);
    std::string_view host;
    bool host_seen = false;
    std::string forwarded_for;  // the visitor's own X-Forwarded-For values, which come first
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
        if (is_forwarding_field(name)) continue;
        if (iequals(name, "host")) {
            if (!host_seen) host = value;
            host_seen = true;
            if (context.rewrite_host_port) {
                writer.add(name).append("localhost:").append(
                    std::to_string(*context.rewrite_host_port));
                continue;
            }
        }
        writer.add(name, value);
    }
    std::string& relayed_for = writer.add("X-Forwarded-For");
    if (!forwarded_for.empty()) relayed_for.append(forwarded_for).append(", ");
    relayed_for.append(context.client_address);
    writer.add("X-Forwarded-Proto", context.scheme);
    if (host_seen) writer.add("X-Forwarded-Host", host);
}

namespace {

// A byte that may stand as it is in the path (or, with `in_query`, the query) of a URL: unreserved,
// sub-delims, ":", "@", "/", and "?" after the path.
bool is_url_char(unsigned char c, bool in_query) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
        case ';': case '=': case ':': case '@': case '/':
            return true;
        case '?':
            return in_query;
        default:
            return false;
    }
}

// An origin-form target with every byte the URL grammar does not allow there percent-encoded.
// Visitors' HTTP parsers accept bytes such as '"', '{' or UTF-8 letters in a target, which the
// client would refuse to form a URL with, leaving the visitor to wait for the request timeout;
// encoded, they reach the application meaning the same.
std::string encoded_target(std::string_view target) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    bool in_query = false;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const auto c = static_cast<unsigned char>(target[i]);
        if (c == '?') in_query = true;
        const bool escape = c == '%' && i + 2 < target.size() && protocol::hex_value(target[i + 1]) >= 0 &&
                            protocol::hex_value(target[i + 2]) >= 0;
        if (is_url_char(c, in_query) || escape) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> relayed_path(std::string_view target) {
    // A message cannot carry the target otherwise (see relayed_headers).
    if (!protocol::is_valid_utf8(target)) return std::nullopt;
    if (target.starts_with('/')) return encoded_target(target);
    // A request to a proxy names the whole URL; only its path and query concern the application.
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url || !url->has_authority()) return std::nullopt;
    std::string path(url->encoded_path());
    // Boost.URL 1.81 reads "http://h:x/p" as host "h", an empty port and the path "x/p". A path
    // after an authority begins with "/", and the client refuses any other.
    if (!path.empty() && path.front() != '/') return std::nullopt;
    if (path.empty()) path.push_back('/');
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

// Relayed request and reply rules: tokens, field filters, reply header grouping, the local target.
#include "client/http_rules.hpp"

#include "common/http_text.hpp"
#include "protocol/error_category.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <numeric>
#include <utility>
#include <vector>

namespace vexor::client {
namespace {

const char* describe(request_error e) noexcept {
    switch (e) {
        case request_error::invalid_method: return "invalid HTTP method";
        case request_error::path_outside_origin:
            return "invalid path: it must be empty or start with \"/\" or \"?\"";
        case request_error::invalid_url: return "invalid URL: not a valid absolute URI";
        case request_error::response_undeliverable:
            return "the session has ended; the response cannot be sent";
    }
    return "unknown request error";
}

// True for the characters of a path and a query other than the percent sign: RFC 3986's
// unreserved and sub-delims characters, ":", "@", "/" and "?".
constexpr bool is_path_or_query_char(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

constexpr bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when `path` is made of path and query characters and well-formed percent escapes only.
bool is_plain_path_and_query(std::string_view path) noexcept {
    static constexpr auto allowed = byte_table(is_path_or_query_char);
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (allowed[c]) continue;
        if (c != '%' || i + 2 >= path.size() || !is_hex_digit(path[i + 1]) ||
            !is_hex_digit(path[i + 2])) {
            return false;
        }
        i += 2;
    }
    return true;
}

// Up to this many fields, comparing each pair of names costs less than sorting them.
constexpr std::size_t max_fields_compared = 32;

// True when no two of `fields` have the same name (as written).
bool names_are_distinct(const protocol::header_list& fields) noexcept {
    for (std::size_t i = 1; i < fields.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (fields[i].first == fields[j].first) return false;
        }
    }
    return true;
}

}  // namespace

const boost::system::error_category& request_category() noexcept {
    static const enum_category<request_error> category("vexor.request", describe);
    return category;
}

boost::system::error_code make_error_code(request_error e) noexcept {
    return {static_cast<int>(e), request_category()};
}

bool is_hop_by_hop(std::string_view name) noexcept { return is_named(name, client_hop_by_hop); }

bool is_sendable_value(std::string_view value) noexcept {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b == 0x7F)) return false;
    }
    return true;
}

bool is_relayable_value(std::string_view value) noexcept {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

protocol::header_list forwarded_request_headers(protocol::header_list headers) {
    // Filtered in place: the list and its strings are the ones that arrived.
    std::erase_if(headers, [](const auto& field) {
        const auto& [name, value] = field;
        return is_hop_by_hop(name) || !is_http_token(name) || !is_sendable_value(value);
    });
    for (auto& field : headers) lower_in_place(field.first);
    return headers;
}

protocol::header_list relayed_response_headers(protocol::header_list arrived) {
    for (auto& field : arrived) {
        lower_in_place(field.first);
    }
    if (arrived.size() <= max_fields_compared && names_are_distinct(arrived)) {
        // Nothing to group, as in most replies: the fields keep their order, filtered in place.
        std::erase_if(arrived, [](const auto& field) { return !is_relayable_value(field.second); });
        return arrived;
    }
    // Every field keyed by the position where its name first appears, then by its own position:
    // sorted, that is the relayed order. Positions sorted by name, then position, find each
    // name's first position without a table of names.
    std::vector<std::size_t> by_name(arrived.size());
    std::iota(by_name.begin(), by_name.end(), std::size_t{0});
    std::sort(by_name.begin(), by_name.end(), [&arrived](std::size_t a, std::size_t b) {
        const int names = arrived[a].first.compare(arrived[b].first);
        return names != 0 ? names < 0 : a < b;
    });
    std::vector<std::pair<std::size_t, std::size_t>> order;
    order.reserve(arrived.size());
    for (std::size_t i = 0; i < by_name.size(); ++i) {
        const std::string& name = arrived[by_name[i]].first;
        const bool starts_name = i == 0 || name != arrived[by_name[i - 1]].first;
        const std::size_t first = starts_name ? by_name[i] : order.back().first;
        order.emplace_back(first, by_name[i]);
    }
    std::sort(order.begin(), order.end());

    protocol::header_list out;
    out.reserve(arrived.size());
    for (const auto& [first, i] : order) {
        auto& [name, value] = arrived[i];
        if (is_relayable_value(value)) out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

boost::system::result<std::string> local_target(std::uint16_t port, std::string_view path) {
    // Only an empty path or one that starts with "/" or "?" keeps the authority of the formed URL
    // at localhost and the local port.
    if (!path.empty() && path.front() != '/' && path.front() != '?') {
        return make_error_code(request_error::path_outside_origin);
    }
    // As almost every relayed path is: nothing but the characters of a path and a query, so the
    // URL it forms is valid and its target is the path as written.
    if (is_plain_path_and_query(path)) {
        std::string target;
        target.reserve(path.size() + 1);
        if (path.empty() || path.front() == '?') target.push_back('/');
        target.append(path);
        return target;
    }
    constexpr std::string_view origin = "http://localhost:";
    std::array<char, 5> digits{};
    const auto port_end = std::to_chars(digits.data(), digits.data() + digits.size(), port).ptr;
    const std::string_view port_text(digits.data(),
                                     static_cast<std::size_t>(port_end - digits.data()));
    std::string url;
    url.reserve(origin.size() + port_text.size() + path.size());
    url.append(origin).append(port_text).append(path);
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return make_error_code(request_error::invalid_url);

    std::string target;
    const auto encoded_path = parsed->encoded_path();
    if (encoded_path.empty()) target.push_back('/');
    target.append(encoded_path.data(), encoded_path.size());
    if (parsed->has_query()) {
        const auto query = parsed->encoded_query();
        target.push_back('?');
        target.append(query.data(), query.size());
    }
    return target;
}

std::string local_host(std::uint16_t port) {
    if (port == 80) return "localhost";
    return "localhost:" + std::to_string(port);
}

}  // namespace vexor::client

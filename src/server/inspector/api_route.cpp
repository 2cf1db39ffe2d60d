// Routing under /inspect/: the path picks the endpoint, the method must be its own.
#include "server/inspector/api_route.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace vexor::server::inspector {
namespace {

// Turns a method and target into an inspect_route in a fixed order: the path picks an endpoint and
// its method, the method is compared, and only then is the query read. So a wrong method with a
// bad query is reported as wrong_method, not bad_request. path_endpoint hands API paths to
// api_endpoint, and both fill in the route's id, tunnel or file on the way, while route_inspect
// alone sets `what`. That starts as not_found, so returning early leaves a 404.
constexpr std::string_view root = "/inspect";
constexpr std::string_view api = "/inspect/api/";

// The whole text must be digits: from_chars stops at the first other character, so "12a" fails the
// end check, and a value over 64 bits sets ec. A sign or a space is refused too, while "007" gives
// 7.
std::optional<std::uint64_t> whole_number(std::string_view digits) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

bool is_tunnel_name(std::string_view name) {
    if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Reads ?limit= and ?tunnel= into `route`; false, with route.error set, when one is bad.
bool read_query(std::string_view query, inspect_route& route) {
    // Each turn takes one pair off the front. Values are compared as sent, without
    // percent-decoding. With "limit=5&limit=9" the later value, 9, stands, but a bad value
    // anywhere ends the reading.
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        const auto equals = pair.find('=');
        const std::string_view key = pair.substr(0, equals);
        // A key without '=' has an empty value, so a bare "limit" is an error rather than the
        // default.
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
        if (key == "limit") {
            const auto limit = whole_number(value);
            if (!limit || *limit == 0) {
                route.error = "limit must be a whole number of at least 1.";
                return false;
            }
            // Clamps rather than wraps where size_t is narrower than 64 bits.
            route.limit = static_cast<std::size_t>(
                std::min<std::uint64_t>(*limit, std::numeric_limits<std::size_t>::max()));
        } else if (key == "tunnel") {
            if (!is_tunnel_name(value)) {
                route.error = "tunnel must be a tunnel's name.";
                return false;
            }
            route.tunnel = std::string(value);
        }
    }
    return true;
}

// The endpoint of an API path (after /inspect/api/) and the method it takes.
std::pair<endpoint, std::string_view> api_endpoint(std::string_view path, inspect_route& route) {
    // Writes route.id as a side effect, 0 on failure, so a later attempt on the same path starts
    // clean.
    const auto record_id = [&](std::string_view digits) {
        const auto id = whole_number(digits);
        route.id = id.value_or(0);
        return id.has_value();
    };
    if (path == "session") return {endpoint::session, "GET"};
    if (path == "exchanges") return {endpoint::exchanges, "GET"};
    if (path == "events") return {endpoint::events, "GET"};
    if (path == "websockets") return {endpoint::websockets, "GET"};
    if (path == "tunnels") return {endpoint::tunnels, "GET"};
    if (path.starts_with("exchanges/")) {
        std::string_view rest = path.substr(10);
        // 10 is the length of "exchanges/" and 7 that of "/replay": "exchanges/42/replay" leaves
        // "42/replay", then "42". When no number precedes the suffix, the test below fails as well
        // and the path ends as not_found.
        if (rest.ends_with("/replay") && record_id(rest.substr(0, rest.size() - 7))) {
            return {endpoint::replay, "POST"};
        }
        if (record_id(rest)) return {endpoint::exchange, "GET"};
    }
    if (path.starts_with("websockets/") && record_id(path.substr(11))) {
        return {endpoint::websocket, "GET"};
    }
    if (path.starts_with("tunnels/") && is_tunnel_name(path.substr(8))) {
        route.tunnel = std::string(path.substr(8));
        return {endpoint::close_tunnel, "DELETE"};
    }
    return {endpoint::not_found, ""};
}

// The endpoint of any path under /inspect and the method it takes.
std::pair<endpoint, std::string_view> path_endpoint(std::string_view path, inspect_route& route) {
    if (path == root) return {endpoint::add_slash, "GET"};
    if (path.starts_with(api)) return api_endpoint(path.substr(api.size()), route);
    // Relies on the caller having checked is_inspect_target: the path must go on with a slash
    // after the root, or substr could start past its end. "/inspect/app.js" leaves "app.js".
    const std::string_view name = path.substr(root.size() + 1);
    if (name == "login") return {endpoint::login, "POST"};
    if (name == "logout") return {endpoint::logout, "POST"};
    if (name.find('/') != std::string_view::npos) return {endpoint::not_found, ""};
    // "/inspect/" and "/inspect/index.html" both give the empty name, so the page has one form for
    // whoever serves it.
    route.file = std::string(name == "index.html" ? "" : name);
    return {endpoint::page, "GET"};
}

}  // namespace

bool is_inspect_target(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    // The slash matters: "/inspector" shares the prefix but is not the inspector's.
    return path == root || path.starts_with("/inspect/");
}

inspect_route route_inspect(std::string_view method, std::string_view target) {
    inspect_route route;
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    auto [what, takes] = path_endpoint(path, route);
    if (what == endpoint::not_found) return route;
    const bool allowed = method == takes || (takes == "GET" && method == "HEAD");
    if (!allowed) {
        route.what = endpoint::wrong_method;
        // Both choices view string literals, so `allow` stays valid after the route is returned.
        route.allow = takes == "GET" ? "GET, HEAD" : takes;
        return route;
    }
    const std::string named = route.tunnel;  // close_tunnel's, which a query does not change
    if (question != std::string_view::npos && !read_query(target.substr(question + 1), route)) {
        route.what = endpoint::bad_request;
        return route;
    }
    // DELETE on tunnels/a with ?tunnel=b closes a: read_query has just overwritten the name with
    // b, and this puts it back.
    if (what == endpoint::close_tunnel) route.tunnel = named;
    route.what = what;
    return route;
}

}  // namespace vexor::server::inspector

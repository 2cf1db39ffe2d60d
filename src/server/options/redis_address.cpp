// Taking a --redis URL apart.
#include "server/options/redis_address.hpp"

#include "server/options/server_options.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>

namespace vexor::server {
namespace {

// The database of a "/<db>" path: digits only, at most 2^20.
std::optional<unsigned> parse_database(std::string_view text) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that is no digit and takes no sign here, so "3x"
    // ends early and "-1" fails outright.
    if (text.empty() || ec != std::errc() || ptr != end || value > (1u << 20)) return std::nullopt;
    return value;
}

}  // namespace

// Works by refusal: each part of the URL that has no place in a redis_address ends the parse with
// nothing, and fields the URL leaves out keep the struct's defaults, port 6379 and database 0.
std::optional<redis_address> parse_redis_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || parsed->has_query() || parsed->has_fragment()) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    redis_address address;

    if (url.scheme() == "unix") {
        // "unix:/run/redis.sock" and "unix:///run/redis.sock" both name /run/redis.sock.
        if (url.has_userinfo() || !url.encoded_host().empty() || url.has_port()) {
            return std::nullopt;
        }
        address.unix_path = url.path();
        // The path must be absolute and name something: "unix:redis.sock" and "unix:/" are
        // refused.
        if (!address.unix_path.starts_with("/") || address.unix_path.size() < 2) {
            return std::nullopt;
        }
        return address;
    }
    if (url.scheme() != "redis") return std::nullopt;

    if (url.has_userinfo()) {
        // Only a password: "redis://:secret@host". A user name before the colon is not used.
        if (!url.has_password()) return std::nullopt;
        // password() returns the percent-decoded text, so "%40" in the URL is "@" here.
        address.password = url.password();
        if (address.password.empty()) return std::nullopt;
    }
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::ipv6: address.host = url.host_address(); break;
        case boost::urls::host_type::name:
            address.host = url.host_address();
            // A name is decoded too, so an escape such as "%3A" could put a URL delimiter into the
            // host; such a name is refused.
            if (address.host.find_first_of(":/?#@ ") != std::string::npos) return std::nullopt;
            break;
        default: return std::nullopt;
    }
    if (address.host.empty()) return std::nullopt;
    if (url.has_port()) {
        // Empty, 0 or out of range: port_number() is 0.
        if (url.port_number() == 0) return std::nullopt;
        address.port = url.port_number();
    }
    const std::string path = url.path();
    // No path and a lone "/" both leave database 0; "/3" passes "3" on without its slash.
    if (path.size() > 1) {
        auto database = parse_database(std::string_view(path).substr(1));
        if (!database) return std::nullopt;
        address.database = *database;
    }
    return address;
}

// Goes into messages, so the password is left out. Database 0 is left out too, while database 2
// ends the text with "/2".
std::string describe(const redis_address& address) {
    if (!address.unix_path.empty()) return "unix:" + address.unix_path;
    std::string out = "redis://" + describe(listen_address{address.host, address.port});
    if (address.database != 0) {
        out += '/';
        out += std::to_string(address.database);
    }
    return out;
}

}  // namespace vexor::server

// Taking a --redis URL apart.
#include "server/redis_address.hpp"

#include <charconv>

namespace vexor::server {
namespace {

// Splits a Redis URL into its parts and writes one back for display. parse_redis_url cuts the text
// from the outside in: scheme, then password, then database number, then port, and what remains is
// the host. The helpers above it reject malformed numbers and escapes by returning nothing, which
// makes the whole parse return nothing. A unix: URL returns early with only a path, and describe
// uses that path to tell the two kinds apart.
std::optional<unsigned> parse_unsigned(std::string_view text, unsigned most) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that is no digit, so "63x" parses as 63 but leaves
    // ptr short of end and is refused.
    if (text.empty() || ec != std::errc() || ptr != end || value > most) return std::nullopt;
    return value;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2 and is refused at i = 0, while
        // "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_digit(text[i + 1]);
        const int low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own increment steps over the percent sign.
        i += 2;
    }
    return out;
}

}  // namespace

std::optional<redis_address> parse_redis_url(std::string_view url) {
    redis_address address;
    if (url.starts_with("unix:")) {
        url.remove_prefix(5);
        // "unix:///run/redis.sock" and "unix:/run/redis.sock" both name /run/redis.sock.
        if (url.starts_with("//")) url.remove_prefix(2);
        // The path must be absolute and more than a bare "/".
        if (!url.starts_with("/") || url.size() < 2) return std::nullopt;
        address.unix_path = std::string(url);
        return address;
    }
    if (!url.starts_with("redis://")) return std::nullopt;
    url.remove_prefix(8);

    if (const auto at = url.rfind('@'); at != std::string_view::npos) {
        std::string_view user_info = url.substr(0, at);
        url.remove_prefix(at + 1);
        // Only a password: "redis://:secret@host". A user name before the colon is not used.
        const auto colon = user_info.find(':');
        // The first colon counts, so later ones belong to the password.
        if (colon == std::string_view::npos) return std::nullopt;
        auto password = percent_decode(user_info.substr(colon + 1));
        if (!password || password->empty()) return std::nullopt;
        address.password = std::move(*password);
    }

    std::string_view authority = url;
    if (const auto slash = url.find('/'); slash != std::string_view::npos) {
        authority = url.substr(0, slash);
        std::string_view db = url.substr(slash + 1);
        // A trailing slash with nothing after it leaves the database at its default.
        if (!db.empty()) {
            auto number = parse_unsigned(db, 1u << 20);
            if (!number) return std::nullopt;
            address.database = *number;
        }
    }
    std::string_view host = authority;
    bool bracketed = false;
    // Brackets are handled first because the colons inside them would be taken for the start of a
    // port.
    if (authority.starts_with("[")) {
        bracketed = true;
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        authority.remove_prefix(close + 1);
        if (!authority.empty()) {
            if (!authority.starts_with(":")) return std::nullopt;
            auto port = parse_unsigned(authority.substr(1), 65535);
            if (!port || *port == 0) return std::nullopt;
            address.port = static_cast<std::uint16_t>(*port);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        auto port = parse_unsigned(authority.substr(colon + 1), 65535);
        if (!port || *port == 0) return std::nullopt;
        address.port = static_cast<std::uint16_t>(*port);
    }
    if (host.empty()) return std::nullopt;
    // An unbracketed "::1:6379" has lost its port by now and still holds colons, so it is refused
    // here rather than read as a host.
    if (!bracketed && host.find_first_of(":/?#@ ") != std::string_view::npos) return std::nullopt;
    address.host = std::string(host);
    return address;
}

// Leaves the password out, so the result can be shown but does not always parse back to the same
// address. Database 0 is left out too.
std::string describe(const redis_address& address) {
    if (!address.unix_path.empty()) return "unix:" + address.unix_path;
    const bool v6 = address.host.find(':') != std::string::npos;
    std::string out = "redis://";
    out += v6 ? "[" + address.host + "]" : address.host;
    out += ":" + std::to_string(address.port);
    if (address.database != 0) out += "/" + std::to_string(address.database);
    return out;
}

}  // namespace vexor::server

// Reading and reloading the allow-list file.
#include "server/tunnel/allow_list.hpp"

#include "common/regular_file.hpp"
#include "protocol/token.hpp"

namespace vexor::server {
namespace {

// "\r" is in the set so that a file with CRLF line ends reads the same; "\n" is not, as the caller
// has already split on it.
std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

}  // namespace

allow_list_text parse_allow_list(std::string_view text) {
    allow_list_text out;
    std::size_t number = 0;
    for (std::size_t start = 0; start <= text.size();) {
        const auto end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        ++number;
        // The comment is cut before trimming, so blanks between an entry and its "#" go too;
        // without a "#", find gives npos and substr keeps the whole line.
        line = trim(line.substr(0, line.find('#')));
        if (!line.empty()) {
            constexpr std::string_view digest_prefix = "sha256:";
            if (line.starts_with(digest_prefix)) {
                if (auto digest = parse_token_digest(line.substr(digest_prefix.size()))) {
                    out.digests.insert(*digest);
                } else {
                    out.bad_lines.push_back(number);
                }
            } else if (auto token = protocol::canonical_token(line)) {
                out.tokens.insert(std::move(*token));
            } else {
                out.bad_lines.push_back(number);
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

allow_list::allow_list(std::string path)
    : path_(std::move(path)), listed_(std::make_shared<allow_list_text>()) {}

boost::system::result<allow_list_text> allow_list::load() {
    auto text = read_regular_file(path_);
    if (!text) return text.error();
    allow_list_text parsed = parse_allow_list(*text);
    // The caller gets `parsed` and the list a copy, made before the lock is taken, so allows()
    // waits just for the pointer swap.
    auto listed = std::make_shared<const allow_list_text>(parsed);
    std::lock_guard lock(mutex_);
    listed_ = std::move(listed);
    return parsed;
}

bool allow_list::allows(std::string_view token, const token_digest& digest) const {
    std::shared_ptr<const allow_list_text> listed;
    {
        // The copied pointer keeps this list alive through the lookup, even if load() replaces it
        // meanwhile.
        std::lock_guard lock(mutex_);
        listed = listed_;
    }
    return listed->allows(token, digest);
}

}  // namespace vexor::server

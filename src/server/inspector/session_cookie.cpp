// Writing and reading the session cookie.
#include "server/inspector/session_cookie.hpp"

#include "common/http_text.hpp"

#include <algorithm>

namespace vexor::server::inspector {
namespace {

// Builds both Set-Cookie values through one helper, so that setting and ending a session use the
// same attributes, and reads the id back from a request's fields. Reading checks only the form of
// the id; whether such a session exists is for the caller to look up.
std::string with_attributes(std::string cookie, cookie_transport transport) {
    cookie += "; HttpOnly; SameSite=Strict; Path=/inspect/";
    if (transport == cookie_transport::https) cookie += "; Secure";
    return cookie;
}

bool is_session_id(std::string_view value) {
    return value.size() == 32 && std::all_of(value.begin(), value.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

std::string session_cookie(std::string_view id, cookie_transport transport) {
    return with_attributes(std::string(session_cookie_name) + '=' + std::string(id), transport);
}

// A browser replaces a cookie only when name and path match, so this one must carry the same Path
// as session_cookie's.
std::string ended_session_cookie(cookie_transport transport) {
    return with_attributes(std::string(session_cookie_name) + "=; Max-Age=0", transport);
}

std::optional<std::string> session_id_in(const protocol::header_list& fields) {
    for (const auto& [name, value] : fields) {
        if (!iequals(name, "cookie")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto end = rest.find(';');
            const std::string_view pair = trim_whitespace(rest.substr(0, end));
            // rest moves on before the pair is judged, so each continue makes progress; the last
            // pair, with no ';' after it, leaves rest empty and ends the loop.
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            const auto equals = pair.find('=');
            if (equals == std::string_view::npos || pair.substr(0, equals) != session_cookie_name) {
                continue;
            }
            const std::string_view id = pair.substr(equals + 1);
            // A malformed value does not end the search: a later cookie of the same name may still
            // match.
            if (is_session_id(id)) return std::string(id);
        }
    }
    return std::nullopt;
}

}  // namespace vexor::server::inspector

// Checking inspector credentials.
#include "server/inspector/credentials.hpp"

#include "common/http_text.hpp"
#include "protocol/token.hpp"
#include "server/inspector/session_cookie.hpp"

#include <openssl/crypto.h>

#include <charconv>

namespace vexor::server::inspector {
namespace {

// Turns what a request presents into a principal, or into nothing when it names no one.
// authenticate tries a Bearer token through login_principal and turns to the session store only
// when no Bearer token was sent. login_principal compares the admin secret first, then has the
// token made canonical and mapped to a tunnel name by the supplied check. form_field reads a field
// from a form body, using the decoder here for names and values.
std::optional<std::string> form_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] != '%') {
            out.push_back(text[i]);
        } else {
            // Two digits must follow the percent sign: "%41" passes with i at 0 and size 3, "%4"
            // does not.
            if (i + 2 >= text.size()) return std::nullopt;
            unsigned byte = 0;
            const char* digits = text.data() + i + 1;
            const auto [end, ec] = std::from_chars(digits, digits + 2, byte, 16);
            // Both characters must be used up, so "%4g", where parsing stops after the 4, is
            // refused.
            if (ec != std::errc{} || end != digits + 2) return std::nullopt;
            out.push_back(static_cast<char>(byte));
            i += 2;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> bearer_token(std::string_view authorization) {
    const std::string_view value = trim_whitespace(authorization);
    constexpr std::string_view scheme = "bearer ";
    // The value is already trimmed, so a scheme with nothing after it is shorter than "bearer "
    // and gives no token.
    if (value.size() <= scheme.size() || !iequals(value.substr(0, scheme.size()), scheme)) {
        return std::nullopt;
    }
    return std::string(trim_whitespace(value.substr(scheme.size())));
}

bool admin_secret_matches(std::string_view offered, std::string_view secret) {
    // The lengths are compared apart: only the secret's bytes must not leak through timing.
    if (secret.empty() || offered.size() != secret.size()) return false;
    // Reads secret.size() bytes from both sides, which is why the lengths must be known equal by
    // now.
    return CRYPTO_memcmp(offered.data(), secret.data(), secret.size()) == 0;
}

std::optional<principal> login_principal(std::string_view offered, const credential_check& check) {
    // The secret is compared exactly as offered; only the token below is trimmed first.
    if (admin_secret_matches(offered, check.admin_secret)) {
        return principal{access::operator_view, {}};
    }
    const auto token = protocol::canonical_token(trim_whitespace(offered));
    if (!token) return std::nullopt;
    auto name = check.name_for_token(*token);
    if (!name) return std::nullopt;
    return principal{access::tunnel_owner, std::move(*name)};
}

std::optional<authenticated> authenticate(const protocol::header_list& fields,
                                          session_store& sessions, const credential_check& check) {
    for (const auto& [name, value] : fields) {
        if (!iequals(name, "authorization")) continue;
        const auto offered = bearer_token(value);
        // A field of another scheme, such as Basic, is passed over, so it does not stop a later
        // Bearer field or the cookie from counting.
        if (!offered) continue;
        auto who = login_principal(*offered, check);
        if (!who) return std::nullopt;  // a wrong Bearer token is not made up for by a cookie
        return authenticated{std::move(*who), credential_carrier::bearer};
    }
    if (const auto id = session_id_in(fields)) {
        if (auto who = sessions.find(*id)) {
            return authenticated{std::move(*who), credential_carrier::cookie};
        }
    }
    return std::nullopt;
}

// Pairs are split before decoding, so an encoded "%26" stays inside its value. The first pair with
// the name decides, even if its value is badly encoded; a pair whose key does not decode is
// skipped. A name without '=' gives an empty string, not nothing.
std::optional<std::string> form_field(std::string_view body, std::string_view name) {
    while (!body.empty()) {
        const auto end = body.find('&');
        const std::string_view pair = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
        const auto equals = pair.find('=');
        const auto key = form_decoded(pair.substr(0, equals));
        if (!key || *key != name) continue;
        return form_decoded(equals == std::string_view::npos ? std::string_view{}
                                                             : pair.substr(equals + 1));
    }
    return std::nullopt;
}

}  // namespace vexor::server::inspector

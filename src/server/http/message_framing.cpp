// The Transfer-Encoding rules for visitor requests.
#include "server/http/message_framing.hpp"

#include "common/http_text.hpp"

#include <vector>

namespace vexor::server {

framing_verdict check_framing(unsigned version, const protocol::header_list& fields) {
    std::vector<std::string_view> codings;
    bool with_encoding = false;
    bool with_length = false;
    for (const auto& [name, value] : fields) {
        if (iequals(name, "transfer-encoding")) {
            with_encoding = true;
            const auto items = comma_items(value);
            codings.insert(codings.end(), items.begin(), items.end());
        } else if (iequals(name, "content-length")) {
            with_length = true;
        }
    }
    if (!with_encoding) return framing_verdict::sound;
    // A recipient that reads Content-Length where another reads the chunks would see another
    // request in this one; HTTP/1.0 has no chunked coding to trust.
    if (with_length || version < 11 || codings.empty()) return framing_verdict::bad_request;
    if (!iequals(codings.back(), "chunked")) return framing_verdict::bad_request;
    codings.pop_back();
    bool unknown = false;
    for (const std::string_view coding : codings) {
        if (iequals(coding, "chunked")) return framing_verdict::bad_request;  // chunked twice
        // A coding is a token, with parameters after ';' that do not matter here.
        if (!is_http_token(trim_whitespace(coding.substr(0, coding.find(';'))))) {
            return framing_verdict::bad_request;
        }
        unknown = true;
    }
    return unknown ? framing_verdict::not_implemented : framing_verdict::sound;
}

}  // namespace vexor::server

// Masking Basic credentials: the scheme stays, so a record still shows that some were sent.
#include "server/inspector/credential_mask.hpp"

#include "common/http_text.hpp"

#include <string>

namespace vexor::server::inspector {

bool mask_basic_credentials(protocol::header_list& fields) {
    bool masked = false;
    for (auto& [name, value] : fields) {
        if (!iequals(name, "authorization")) continue;
        const std::string_view text = trim_whitespace(value);
        const std::string_view scheme = text.substr(0, text.find(' '));
        if (!iequals(scheme, "basic")) continue;
        value = std::string(scheme) + ' ' + std::string(masked_credentials);
        masked = true;
    }
    return masked;
}

}  // namespace vexor::server::inspector

// The security fields as head lines.
#include "server/inspector/security_headers.hpp"

namespace vexor::server::inspector {

std::string security_field_lines() {
    std::string lines;
    for (const auto& [name, value] : security_fields) {
        lines.append(name).append(": ").append(value).append("\r\n");
    }
    return lines;
}

}  // namespace vexor::server::inspector

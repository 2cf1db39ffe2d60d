// Request heads, written in one buffer sized up front.
#include "common/request_head_writer.hpp"

#include <utility>

namespace vexor {

request_head_writer::request_head_writer(std::string_view method, std::string_view target,
                                         unsigned version, std::size_t fields_size) {
    constexpr std::string_view http_1_0 = " HTTP/1.0\r\n";
    constexpr std::string_view http_1_1 = " HTTP/1.1\r\n";
    // The last 2 is the CRLF that finish() adds: "GET" and "/" without fields reserve 3 + 1 + 1 +
    // 11 + 2 = 18 bytes. A low `fields_size` costs only a reallocation.
    head_.reserve(method.size() + 1 + target.size() + http_1_1.size() + fields_size + 2);
    // Any version other than 10 goes out as HTTP/1.1.
    head_.append(method).append(" ").append(target).append(version == 10 ? http_1_0 : http_1_1);
}

void request_head_writer::field(std::string_view name, std::string_view value) {
    head_.append(name).append(": ").append(value).append("\r\n");
}

// Called last and once, on an rvalue, because it moves the text out.
std::string request_head_writer::finish() && {
    head_.append("\r\n");
    return std::move(head_);
}

}  // namespace vexor

// Fuzz target: the PROXY protocol header a balancer sends first. A header found is found again
// in its own bytes and with anything after them, every shorter start of it asks for more, and
// nothing asks for more past the longest header.
// Input: the first bytes of a connection.
#include "fuzz_support.hpp"

#include "server/tenants/proxy_header.hpp"

#include <string>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexor::server::tenants;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const proxy_parse parsed = parse_proxy_header(bytes);
    if (std::holds_alternative<proxy_need_more>(parsed)) {
        FUZZ_CHECK(size < max_proxy_v2_header);
    }
    const auto* header = std::get_if<proxy_header>(&parsed);
    if (!header) return 0;
    FUZZ_CHECK(header->length > 0 && header->length <= size);
    FUZZ_CHECK(header->length <= max_proxy_v2_header);
    const std::string_view own = bytes.substr(0, header->length);
    FUZZ_CHECK(parse_proxy_header(own) == parsed);
    FUZZ_CHECK(parse_proxy_header(std::string(own) + "GET / HTTP/1.1\r\n") == parsed);
    for (const std::size_t shorter : {std::size_t{0}, header->length / 2, header->length - 1}) {
        const proxy_parse start = parse_proxy_header(own.substr(0, shorter));
        FUZZ_CHECK(std::holds_alternative<proxy_need_more>(start));
    }
    if (bytes.starts_with("PROXY TCP4 ") && header->source) {
        FUZZ_CHECK(header->source->address().is_v4());
    }
    return 0;
}

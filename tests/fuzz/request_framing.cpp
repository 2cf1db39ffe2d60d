// Fuzz target: the framing of a visitor's request, as the visitor connection reads it. Whatever
// the bytes, a request the reader accepts says where its body ends in one way only: no
// Transfer-Encoding, or exactly "chunked" on an HTTP/1.1 request without Content-Length. What
// it accepts is the request it then holds: its body has the announced length, and its fields are
// those of its head, none from a trailer. Nothing past a refused head is taken into the request.
// Input: the bytes a visitor sends.
#include "fuzz_support.hpp"

#include "common/http_text.hpp"
#include "server/http/message_framing.hpp"
#include "server/http/request_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace http = boost::beast::http;
using vexor::iequals;

// The codings of every Transfer-Encoding field, split and trimmed here rather than by the code
// under test; whether a Content-Length came with them.
struct announced_framing {
    bool coded = false;
    bool with_length = false;
    std::vector<std::string_view> codings;
};

announced_framing framing_of(const vexor::server::visitor_request& request) {
    announced_framing out;
    for (const auto& [name, value] : request.fields) {
        if (iequals(name, "content-length")) out.with_length = true;
        if (!iequals(name, "transfer-encoding")) continue;
        out.coded = true;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
                item.remove_prefix(1);
            }
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
                item.remove_suffix(1);
            }
            if (!item.empty()) out.codings.push_back(item);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexor::server;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string_view head_text = bytes.substr(0, bytes.find("\r\n\r\n"));
    request_reader reader(16 * 1024, 64 * 1024);
    boost::beast::error_code ec;
    // The head at once, as the connection parses one that came whole.
    bytes.remove_prefix(reader.put(boost::asio::buffer(bytes.data(), bytes.size()), ec));
    if (ec == http::error::need_more || !reader.is_header_done()) return 0;
    const visitor_request& request = reader.get();
    const bool length_refused = ec == http::error::body_limit;
    const bool refused =
        (ec && !length_refused) ||
        check_framing(request.version, request.fields) != framing_verdict::sound;
    if (refused) {
        // Nothing of what follows the head went into the request.
        FUZZ_CHECK(request.body.empty());
        return 0;
    }

    const announced_framing framing = framing_of(request);
    if (framing.coded) {
        FUZZ_CHECK(!framing.with_length);
        FUZZ_CHECK(request.version == 11);
        FUZZ_CHECK(framing.codings.size() == 1 && iequals(framing.codings[0], "chunked"));
        FUZZ_CHECK(reader.chunked());
    }
    for (const auto& [name, value] : request.fields) {
        FUZZ_CHECK(head_text.find(name) != std::string_view::npos);
    }
    if (length_refused) return 0;

    const std::size_t fields = request.fields.size();
    // The body, the rest at once: the connection reads it in pieces of any size.
    while (!bytes.empty() && !reader.is_done()) {
        const std::size_t used = reader.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec) return 0;  // cut short, or a broken chunk: the request never goes anywhere
        bytes.remove_prefix(used);
    }
    if (!reader.is_done()) return 0;
    for (const auto& [name, value] : request.fields) {
        if (!iequals(name, "content-length")) continue;
        std::uint64_t length = 0;
        std::from_chars(value.data(), value.data() + value.size(), length);
        FUZZ_CHECK(request.body.size() == length);
    }
    // A trailer added nothing.
    FUZZ_CHECK(request.fields.size() == fields);
    return 0;
}

// Runs one small-message operation a given number of times and nothing else, so that callgrind's
// instruction count of two runs, divided by the difference of their counts, is the instructions of
// one operation: `codec_instructions decode_in_place/proxy_request 10000`.
#include "protocol/message.hpp"
#include "small_messages.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace {

namespace protocol = vexor::protocol;
using vexor::bench::small_request;
using vexor::bench::small_response;
using vexor::bench::small_websocket_message;

// Decodes a fresh copy of the text of `message` in place each time.
std::function<void()> decode_in_place(const protocol::Message& message) {
    const std::string text = protocol::encode_message(message);
    return [text, buffer = std::string(text.size() + protocol::message_padding, ' ')]() mutable {
        text.copy(buffer.data(), text.size());
        protocol::body_place body;
        if (!protocol::decode_message_in_place(std::span<char>(buffer.data(), text.size()), body))
            std::abort();
    };
}

std::function<void()> decode(const protocol::Message& message) {
    return [text = protocol::encode_message(message)] {
        if (!protocol::decode_message(text)) std::abort();
    };
}

const std::map<std::string, std::function<void()>, std::less<>>& operations() {
    static const std::map<std::string, std::function<void()>, std::less<>> all = {
        {"decode_in_place/proxy_request", decode_in_place(small_request)},
        {"decode_in_place/proxy_response", decode_in_place(small_response)},
        {"decode_in_place/websocket_message", decode_in_place(small_websocket_message)},
        {"decode/proxy_request", decode(small_request)},
        {"decode/proxy_response", decode(small_response)},
        {"encode_around/proxy_request",
         [] {
             const auto& m = small_request;
             auto text = protocol::encode_proxy_request_around(m.request_id, m.method, m.path,
                                                               m.headers);
             if (text.head.empty()) std::abort();
         }},
        {"encode_around/proxy_response",
         [] {
             const auto& m = small_response;
             auto text = protocol::encode_proxy_response_around(m.request_id, m.status, m.headers);
             if (text.head.empty()) std::abort();
         }},
    };
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    const auto& all = operations();
    const auto found = argc == 3 ? all.find(std::string_view(argv[1])) : all.end();
    if (found == all.end()) {
        std::fprintf(stderr, "usage: codec_instructions OPERATION COUNT; operations:\n");
        for (const auto& [name, run] : all) std::fprintf(stderr, "  %s\n", name.c_str());
        return 2;
    }
    const long count = std::strtol(argv[2], nullptr, 10);
    // The first run warms up what a long-running program has warm: the parser, the allocator.
    found->second();
    for (long i = 0; i < count; ++i) found->second();
    return 0;
}

// The size rules between the programs, checked on real encoded messages at their worst.
#include "protocol/limits.hpp"
#include "protocol/message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexor::protocol {
namespace {

// Header fields that fill `size` bytes of head with bytes that each take six to escape.
header_list worst_head(std::size_t size) {
    header_list fields;
    const std::size_t per_field = 1000;
    for (std::size_t used = 0; used < size; used += per_field + 4) {
        fields.emplace_back("x-fill", std::string(per_field, '\x01'));
    }
    return fields;
}

TEST(Limits, ARequestWithTheLargestBodyAndHeadFitsInOneClientMessage) {
    header_list head = worst_head(max_request_head);
    // What the server adds to every relayed request.
    head.emplace_back("x-forwarded-for", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff");
    head.emplace_back("x-forwarded-proto", "https");
    head.emplace_back("x-forwarded-host", std::string(255, 'h'));
    const std::string body(largest_body, 'b');
    const std::string target(2000, '/');
    const std::string text = encode_proxy_request("18446744073709551615", "OPTIONS", target,
                                                  head, body);
    EXPECT_LE(text.size(), max_server_message);

    // One more MiB of body and it no longer fits: the largest body is as large as it can be.
    const std::string larger(largest_body + (1u << 20), 'b');
    EXPECT_GT(encode_proxy_request("1", "GET", "/", {}, larger).size(), max_server_message);
}

TEST(Limits, AReplyWithTheLargestHeadFitsInWhatTheServerAccepts) {
    header_list head;
    for (std::size_t used = 0; used < max_reply_head; used += 1004) {
        head.emplace_back("x-fill", std::string(1000, '"'));  // each byte escaped as two
    }
    for (const std::size_t body_size : {std::size_t{0}, std::size_t{1000}, std::size_t{1} << 20}) {
        const std::string text =
            encode_proxy_response("18446744073709551615", 599, head, std::string(body_size, 'b'));
        EXPECT_LE(text.size(), max_client_message(body_size)) << body_size;
    }
}

}  // namespace
}  // namespace vexor::protocol

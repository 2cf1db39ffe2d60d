// Receiving a message: read piece by piece into one buffer, decoded there; a large body leaves
// with the buffer, a small one is copied out and the buffer serves again, idle memory stays small.
#include "common/received_message.hpp"
#include "protocol/base64.hpp"
#include "protocol/error.hpp"
#include "protocol/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <variant>

namespace vexor {
namespace {

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + i / 511);
    return bytes;
}

// Feeds `text` into `buffer` the way a reader does: as much as room_for_read offers at a time.
void receive(byte_buffer& buffer, std::string_view text) {
    while (!text.empty()) {
        std::size_t want = 0;
        char* at = room_for_read(buffer, want);
        ASSERT_GT(want, 0u);
        const std::size_t n = std::min(want, text.size());
        std::memcpy(at, text.data(), n);
        buffer.resize(buffer.size() + n);
        text.remove_prefix(n);
    }
    std::size_t want = 0;
    room_for_read(buffer, want);  // the padding past the text
}

TEST(ReceivedMessage, BodiesOfEverySizeArriveDecodedAndTheBufferIsLeftSmall) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, copied_body, copied_body + 1,
                             std::size_t{5} << 20}) {
        SCOPED_TRACE(size);
        const std::string body = patterned(size);
        byte_buffer buffer;
        receive(buffer, protocol::encode_proxy_response("r9", 201, {{"a", "b"}}, body));
        auto received = decode_received(buffer);
        ASSERT_TRUE(received.has_value()) << received.error().message();
        EXPECT_TRUE(received->body_valid);
        EXPECT_TRUE(received->body.view() == body);
        const auto& response = std::get<protocol::ProxyResponse>(received->message);
        EXPECT_EQ(response.request_id, "r9");
        EXPECT_EQ(response.status, 201);
        EXPECT_EQ(response.body_b64, "");
        EXPECT_EQ(buffer.size(), 0u);
        EXPECT_LE(buffer.capacity(), small_read + protocol::message_padding);
    }
}

TEST(ReceivedMessage, ARequestBodyAndMessagesWithoutOne) {
    const std::string body = patterned(300000);
    byte_buffer buffer;
    receive(buffer, protocol::encode_proxy_request("q1", "PUT", "/x?y", {}, body));
    auto request = decode_received(buffer);
    ASSERT_TRUE(request.has_value());
    EXPECT_TRUE(request->body.view() == body);
    EXPECT_EQ(std::get<protocol::ProxyRequest>(request->message).method, "PUT");

    receive(buffer, protocol::encode_message(protocol::WebSocketClose{"w1"}));
    auto close = decode_received(buffer);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->message, protocol::Message(protocol::WebSocketClose{"w1"}));
    EXPECT_TRUE(close->body.empty());
}

TEST(ReceivedMessage, BadBase64IsReportedAndBadTextRefusedAsTheDecoderDoes) {
    byte_buffer buffer;
    receive(buffer, R"({"type":"proxy_response","request_id":"r","status":200,"headers":[],)"
                    R"("body_b64":"aGk"})");
    auto bad_body = decode_received(buffer);
    ASSERT_TRUE(bad_body.has_value());
    EXPECT_FALSE(bad_body->body_valid);

    const std::string large_junk = "{\"type\":\"ping\"" + std::string(std::size_t{2} << 20, ' ');
    receive(buffer, large_junk);
    auto refused = decode_received(buffer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), protocol::decode_message(large_junk).error());
    // A large refused text does not stay behind in the buffer.
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_LE(buffer.capacity(), small_read + protocol::message_padding);
}

}  // namespace
}  // namespace vexor

// The tunnel's pure parts: the id of a discarded reply, keep-alive.
#include "server/tunnel/keepalive.hpp"
#include "server/tunnel/tunnel.hpp"

#include <gtest/gtest.h>

namespace vexor::server {
namespace {

TEST(Tunnel, TheRequestIdOfAReplyIsFoundAtItsStart) {
    const std::string text = protocol::encode_proxy_response("42", 200, {}, "body");
    const std::tuple<std::string, std::optional<std::string>> cases[] = {
        {text, "42"},
        {text.substr(0, 45), "42"},  // the first bytes are enough
        {R"({"type":"proxy_response","request_id":"")", ""},
        {R"({"type":"proxy_response","request_id":"4)", std::nullopt},  // cut inside the id
        {R"({"type":"proxy_response","request_id":"a\"b","status":200})", std::nullopt},
        {R"({"request_id":"42","type":"proxy_response"})", std::nullopt},
        {R"({"type":"websocket_message","ws_id":"42"})", std::nullopt},
        {R"({"type":"proxy_response","request_id":")" + std::string(100, '1') + "\"",
         std::nullopt},
    };
    for (const auto& [prefix, expected] : cases) {
        EXPECT_EQ(peek_response_id(prefix), expected) << prefix;
    }
}

TEST(Keepalive, AClientIsDroppedAfterThreePingsWithoutAWord) {
    keepalive alive(3);
    EXPECT_TRUE(alive.tick());
    EXPECT_TRUE(alive.tick());
    alive.heard();  // a pong or any other bytes forgive what came before
    EXPECT_TRUE(alive.tick());
    EXPECT_TRUE(alive.tick());
    EXPECT_TRUE(alive.tick());
    EXPECT_FALSE(alive.tick());  // three pings, nothing heard
    EXPECT_FALSE(alive.tick());
}

}  // namespace
}  // namespace vexor::server

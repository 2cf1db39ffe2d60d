// A visitor's WebSocket opening handshake: one key of 16 bytes in Base64, one version, 13.
#include "server/edge/websocket_handshake.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

namespace vexor::server {
namespace {

using protocol::header_list;

// Runs check_websocket_handshake() over tables of header fields and targets, where an empty
// optional means the handshake may go on and a handshake_refusal holds the status and text to
// answer with. The first test varies the key and version fields under a good target, the second
// varies the target under good fields, so each refusal has a single cause. It also checks the
// extra reply fields that a refusal brings along.
TEST(WebSocketHandshake, OneKeyOfSixteenBytesAndVersionThirteen) {
    // 24 Base64 characters with two of padding: 24 / 4 * 3 - 2 = 16 bytes.
    const std::pair<std::string, std::string> good_key{"Sec-WebSocket-Key",
                                                       "dGhlIHNhbXBsZSBub25jZQ=="};
    const std::pair<std::string, std::string> version{"Sec-WebSocket-Version", "13"};
    const auto bad_key = handshake_refusal{
        400, "The Sec-WebSocket-Key of a WebSocket handshake is the Base64 of 16 bytes."};
    // Expected for a missing key as well as a repeated one; a key field that is present but empty
    // counts as one key and gets bad_key.
    const auto two_keys = handshake_refusal{400, "A WebSocket handshake has one Sec-WebSocket-Key."};
    const auto wrong_version = handshake_refusal{426, "This server speaks WebSocket version 13."};
    // Field names match in any letter case. The version must be a single field reading exactly 13:
    // a list containing 13, or the same field twice, is refused like a wrong number.
    const std::tuple<header_list, std::optional<handshake_refusal>> cases[] = {
        {{good_key, version}, std::nullopt},
        {{{"sec-websocket-key", "AAAAAAAAAAAAAAAAAAAAAA=="}, {"SEC-WEBSOCKET-VERSION", "13"}},
         std::nullopt},
        {{{"Sec-WebSocket-Key", "abc"}, version}, bad_key},
        {{{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"}, version}, bad_key},     // unpadded
        {{{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZSE="}, version}, bad_key},   // 17 bytes
        {{{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j"}, version}, bad_key},       // 15 bytes
        {{{"Sec-WebSocket-Key", ""}, version}, bad_key},
        {{version}, two_keys},
        {{good_key, good_key, version}, two_keys},
        {{good_key}, wrong_version},
        {{good_key, {"Sec-WebSocket-Version", "8"}}, wrong_version},
        {{good_key, {"Sec-WebSocket-Version", "13, 8"}}, wrong_version},
        {{good_key, version, version}, wrong_version},
    };
    for (const auto& [fields, expected] : cases) {
        const visitor_request request{"GET", "/chat", 11, fields, {}};
        EXPECT_EQ(check_websocket_handshake(request), expected)
            << (fields.empty() ? "" : fields.front().second);
    }
    // A 426 says which version to speak.
    EXPECT_EQ(wrong_version.fields(),
              (header_list{{"Sec-WebSocket-Version", "13"}, {"Upgrade", "websocket"},
                           {"Connection", "upgrade"}}));
    EXPECT_EQ(bad_key.fields(), header_list{});
}

TEST(WebSocketHandshake, TheTargetIsOneThatCanBeRelayed) {
    const header_list fields{{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                             {"Sec-WebSocket-Version", "13"}};
    // A path, with or without a query, and an absolute http URL are both accepted.
    for (std::string_view target : {"/", "/chat?room=1", "http://abc.localhost/chat"}) {
        const visitor_request request{"GET", std::string(target), 11, fields, {}};
        EXPECT_EQ(check_websocket_handshake(request), std::nullopt) << target;
    }
    // None of these starts with a slash or a scheme. Joined to a host, the first would turn the
    // text before its @ into user information and so name another host.
    for (std::string_view target : {"@127.0.0.1:8080/", "*", "abc.localhost:80", "chat"}) {
        const visitor_request request{"GET", std::string(target), 11, fields, {}};
        EXPECT_EQ(check_websocket_handshake(request),
                  (handshake_refusal{400, "The request target is not a path."}))
            << target;
    }
}

}  // namespace
}  // namespace vexor::server

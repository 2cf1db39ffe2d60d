// Small messages as the tunnel carries them by the thousand: a browser's GET as the server
// relays it, a short reply to it, and a short WebSocket message.
#pragma once

#include "protocol/base64.hpp"
#include "protocol/message.hpp"

#include <string>

namespace vexor::bench {

/// 100 bytes that are not text, the same on every run.
inline std::string sample_bytes() {
    std::string bytes(100, '\0');
    unsigned state = 42;
    for (char& c : bytes) c = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
    return bytes;
}

/// A browser's GET of a script, with the fields the server adds.
inline const protocol::ProxyRequest small_request = {
    "48213",
    "GET",
    "/assets/app.js?v=3",
    {{"Host", "3f1b66c1c8ae.tunnel.example.dev"},
     {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                    "Chrome/120.0.0.0 Safari/537.36"},
     {"Accept", "*/*"},
     {"Accept-Encoding", "gzip, deflate, br"},
     {"Accept-Language", "en-US,en;q=0.9"},
     {"sec-ch-ua", R"("Not_A Brand";v="8", "Chromium";v="120")"},
     {"X-Forwarded-For", "203.0.113.7"},
     {"X-Forwarded-Proto", "https"},
     {"X-Forwarded-Host", "3f1b66c1c8ae.tunnel.example.dev"}},
    ""};

/// The application's reply: a 100-byte body and the fields a static file server sends.
inline const protocol::ProxyResponse small_response = {
    "48213",
    200,
    {{"content-type", "text/html; charset=utf-8"},
     {"content-length", "100"},
     {"date", "Wed, 16 Dec 2026 07:17:16 GMT"},
     {"etag", R"("64-18c6f2a1b3e")"},
     {"cache-control", "public, max-age=0"},
     {"last-modified", "Tue, 15 Dec 2026 21:04:10 GMT"}},
    protocol::base64_encode(sample_bytes())};

/// A text message of a few dozen bytes.
inline const protocol::WebSocketMessage small_websocket_message = {
    "7", protocol::base64_encode(R"({"op":"tick","seq":1024,"at":"2026-12-16T07:17:16.123Z"})"),
    false};

}  // namespace vexor::bench

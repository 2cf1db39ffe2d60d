// The head of every reply a visitor gets: the server frames each body itself, so nothing a tunnel
// client relays can desynchronise a visitor's connection.
#pragma once

#include "protocol/message.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexor::server {

/// What the reply's framing depends on besides the reply itself.
struct reply_context {
    std::string_view method;  // of the visitor's request
    unsigned version = 11;    // of the visitor's request: 10 or 11
    bool keep_alive = true;   // whether the connection stays open after this reply
};

/// True when a reply with `status` to `method` carries a body: never for HEAD, 1xx, 204 or 304.
bool reply_has_body(unsigned status, std::string_view method);

/// The head of a relayed reply: status line; the relayed fields in their order, except connection
/// fields (and those Connection names), Content-Length (a reply without body keeps the first
/// one that is a 64-bit decimal number, 204 none) and fields whose name is not a token or whose
/// value holds bytes outside tab and 0x20-0xFF; then the server's own framing. Nothing when
/// `status` is no final status (below 200 or above 999): such a reply cannot be relayed.
std::optional<std::string> relayed_reply_head(std::uint16_t status,
                                              const protocol::header_list& fields,
                                              std::size_t body_size, const reply_context& context);

/// The head of a reply of the server's own: status line, Content-Type, Cache-Control, the
/// `extra` fields (Retry-After, say), framing.
std::string own_reply_head(unsigned status, std::string_view content_type, std::size_t body_size,
                           const reply_context& context, const protocol::header_list& extra = {});

}  // namespace vexor::server

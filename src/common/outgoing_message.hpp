// One message bound for the other end of a tunnel, as its single writer takes it from the queue.
#pragma once

#include "common/byte_buffer.hpp"

#include <string>
#include <utility>

namespace vexor {

/// A finished message text, or a message that carries a body: its text is `head`, then the
/// Base64 of `body`, then `tail`, and the writer produces the Base64 as it writes, so the body
/// is never held twice over. A finished text is all `head`.
struct outgoing_message {
    outgoing_message() = default;
    /// A finished text (implicit: most producers have one).
    outgoing_message(std::string text) : head(std::move(text)) {}
    /// A message around `body`'s Base64.
    outgoing_message(std::string head, body_bytes body, std::string tail)
        : head(std::move(head)), body(std::move(body)), tail(std::move(tail)) {}

    std::string head;
    body_bytes body;
    std::string tail;
};

}  // namespace vexor

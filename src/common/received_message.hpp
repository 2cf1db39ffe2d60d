// A message as it comes off the tunnel: decoded where it arrived, its body left in place.
#pragma once

#include "common/byte_buffer.hpp"
#include "protocol/message.hpp"

#include <boost/system/result.hpp>

#include <cstddef>

namespace vexor {

/// Bytes a reader asks for at a time while its buffer is small, and the capacity a buffer keeps
/// between messages; a larger one is let go once its message has been decoded.
inline constexpr std::size_t small_read = std::size_t{64} << 10;

/// Bytes a reader asks for at a time once its buffer has grown large.
inline constexpr std::size_t large_read = std::size_t{1} << 20;

/// Bodies up to this size are copied out of the receive buffer, which then serves the next
/// message; a larger body takes the buffer along.
inline constexpr std::size_t copied_body = std::size_t{64} << 10;

/// Makes room in `buffer` for the next read of a message: the bytes it may read, with the
/// decoder's padding past them. Returns where the read goes.
char* room_for_read(byte_buffer& buffer, std::size_t& want);

/// Empties `buffer` for the next message, letting its memory go when it has grown beyond
/// small_read, so that what a connection holds while idle stays small.
void let_go_if_large(byte_buffer& buffer);

/// One decoded message. For a ProxyRequest or ProxyResponse, `body` holds the decoded body (its
/// body_b64 is left empty), and `body_valid` is false when the body's Base64 was not valid.
struct received_message {
    protocol::Message message;
    body_bytes body;
    bool body_valid = true;
};

/// Decodes the message text that fills `buffer` (which has room for message_padding more bytes,
/// as room_for_read leaves it): the same texts accepted and refused as decode_message. The text
/// is consumed. A large body takes the buffer's memory along and `buffer` is left empty; a small
/// one is copied out; otherwise the buffer is emptied as let_go_if_large does.
boost::system::result<received_message> decode_received(byte_buffer& buffer);

}  // namespace vexor

// Decoding a received message in its own buffer, and handing its body on without a copy.
#include "common/received_message.hpp"

#include <algorithm>
#include <cassert>
#include <span>
#include <utility>

namespace vexor {

char* room_for_read(byte_buffer& buffer, std::size_t& want) {
    want = buffer.mapped() ? large_read : small_read;
    const std::size_t needed = buffer.size() + want + protocol::message_padding;
    // Mapped buffers grow by moving pages, never bytes: doubling costs nothing but address space.
    if (needed > buffer.capacity()) {
        buffer.reserve(buffer.mapped() ? std::max(needed, 2 * buffer.capacity()) : needed);
    }
    return buffer.data() + buffer.size();
}

void let_go_if_large(byte_buffer& buffer) {
    if (buffer.capacity() > small_read + protocol::message_padding) {
        buffer = byte_buffer();
    } else {
        buffer.clear();
    }
}

boost::system::result<received_message> decode_received(byte_buffer& buffer) {
    assert(buffer.capacity() >= buffer.size() + protocol::message_padding);
    protocol::body_place place;
    auto decoded = protocol::decode_message_in_place(
        std::span<char>(buffer.data(), buffer.size()), place);
    if (!decoded) {
        let_go_if_large(buffer);
        return decoded.error();
    }
    received_message received{std::move(*decoded), {}, place.valid};
    if (place.size > copied_body) {
        // What follows the body (the rest of its Base64) goes back to the system at once.
        buffer.shrink_to(place.offset + place.size);
        received.body = body_bytes{std::move(buffer), place.offset, place.size, nullptr};
        buffer = byte_buffer();
    } else {
        if (place.size > 0) {
            received.body = body_bytes::whole(
                byte_buffer::copy_of(std::string_view(buffer.data() + place.offset, place.size)));
        }
        let_go_if_large(buffer);
    }
    return received;
}

}  // namespace vexor


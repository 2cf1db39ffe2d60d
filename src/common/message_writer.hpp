// The tunnel writer's one way of sending: a batch of messages in as few writes as they fit, and a
// message around a large body as fragments whose Base64 is produced as they go.
#pragma once

#include "common/asio_aliases.hpp"
#include "common/byte_buffer.hpp"
#include "common/outgoing_message.hpp"
#include "protocol/base64.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

namespace vexor {

/// Base64 characters in each fragment of a message written around a large body.
inline constexpr std::size_t body_fragment_chars = std::size_t{192} << 10;
static_assert(body_fragment_chars % 4 == 0 && body_fragment_chars < byte_buffer::mapped_threshold);

/// Bodies up to this size go out with their message in one frame.
inline constexpr std::size_t single_frame_body = std::size_t{48} << 10;

/// Sends `message` as one text message on `ws` (a WebSocket stream, text mode set, automatic
/// fragmentation off). A message around a body larger than single_frame_body goes out as
/// fragments of body_fragment_chars Base64 characters, encoded one at a time into a scratch
/// buffer: the writer holds the body and one fragment, never the whole text. Control frames may
/// go between the fragments (Beast sends them); no other message can, as long as the caller is
/// the stream's only writer. `ws` and `message` must outlive the returned awaitable.
template <class WebSocket>
boost::asio::awaitable<boost::system::error_code> write_message(WebSocket& ws,
                                                                const outgoing_message& message) {
    const std::string_view body = message.body.view();
    if (body.empty() && message.tail.empty()) {
        auto [ec, n] = co_await ws.async_write(asio::buffer(message.head), use_tuple);
        (void)n;
        co_return ec;
    }
    // Every write below offers one const_buffer, as async_write of a finished text does: Beast's
    // write operation is instantiated once for both, which keeps compile times in check.
    if (body.size() <= single_frame_body) {
        // Small enough to assemble: one frame, as a finished text would go.
        const std::size_t chars = protocol::base64_encoded_size(body.size());
        byte_buffer text(message.head.size() + chars + message.tail.size());
        text.append(message.head);
        text.resize(text.size() + chars);
        protocol::base64_encode_to(body, text.data() + message.head.size());
        text.append(message.tail);
        auto [ec, n] =
            co_await ws.async_write(asio::const_buffer(text.data(), text.size()), use_tuple);
        (void)n;
        co_return ec;
    }
    // The scratch lives only as long as this message: a tunnel that sent one large body does not
    // keep it. The head and tail are copied in with the first and last slices; they are small.
    byte_buffer scratch(std::max(message.head.size(), message.tail.size()) + body_fragment_chars);
    constexpr std::size_t slice = body_fragment_chars / 4 * 3;
    for (std::size_t done = 0; done < body.size();) {
        const std::size_t take = std::min(slice, body.size() - done);
        const bool last = done + take == body.size();
        scratch.clear();
        if (done == 0) scratch.append(message.head);
        const std::size_t at = scratch.size();
        scratch.resize(at + protocol::base64_encoded_size(take));
        protocol::base64_encode_to(body.substr(done, take), scratch.data() + at);
        if (last) scratch.append(message.tail);
        done += take;
        auto [ec, n] = co_await ws.async_write_some(
            last, asio::const_buffer(scratch.data(), scratch.size()), use_tuple);
        (void)n;
        if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
}

/// Sends each of `messages` as its own message on `ws` (a WebSocket stream, text mode set, over
/// a write_batching_stream): small ones all in one write where they fit. `more` is asked before
/// each message; false ends the batch there, and what was written so far still goes out. Returns
/// the first failure. All three must outlive the returned awaitable.
template <class WebSocket, class More>
boost::asio::awaitable<boost::system::error_code> write_batch(
    WebSocket& ws, std::span<const outgoing_message> messages, const More& more) {
    auto& gathering = ws.next_layer();
    gathering.cork();
    boost::system::error_code failure;
    for (const outgoing_message& message : messages) {
        if (!more()) break;
        failure = co_await write_message(ws, message);
        if (failure) break;
    }
    // Also after a failure: the stream must not stay corked.
    auto [ec] = co_await gathering.async_flush(use_tuple);
    co_return failure ? failure : ec;
}

}  // namespace vexor

// A visitor's request sent on to the node that holds its tunnel, and the way back.
#include "server/cluster/node_forward.hpp"

#include "common/asio_aliases.hpp"
#include "protocol/limits.hpp"
#include "server/budget/body_room.hpp"
#include "server/cluster/node_link.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace vexor::server {

asio::awaitable<std::optional<node_reply>> forward_to_node(asio::any_io_executor executor,
                                                           const visitor_request& request,
                                                           const node_forward_context& context,
                                                           const server_options& options,
                                                           bool upgrade) {
    // The body is already whole, so its size is known here and goes into the head as
    // Content-Length where one is due.
    const std::string head = node_request_head(request, context.tunnel, context.visitor,
                                               context.secret, request.body.size());
    node_request sent;
    sent.address = context.owner.address;
    sent.method = request.method;
    sent.head = head;
    sent.body = request.body.view();
    // An upgraded connection is given over to one visitor and cannot serve another request
    // afterwards.
    sent.kept = !upgrade;
    sent.connect_timeout = options.head_timeout;
    // The owner answers within its request time-out; a little more covers the way.
    sent.reply_timeout = options.request_timeout + options.head_timeout;
    // The owner ends a connection that idles past its idle time-out: this end lets go first.
    sent.idle_limit = options.idle_timeout / 2;
    sent.max_head = max_request_head;
    // Awaited here rather than handed back, which keeps `head` and `sent` alive until the exchange
    // has ended.
    co_return co_await exchange_with_node(std::move(executor), sent);
}

asio::awaitable<bool> pass_on_reply(node_reply& reply, const reply_writer& write,
                                    std::chrono::steady_clock::duration piece_timeout) {
    node_upstream& node = *reply.upstream;
    beast::flat_buffer& buffer = node.buffer();
    // The buffer may already hold the head and part of the body. With a 200-byte head, a 1000-byte
    // body and 700 bytes buffered, `left` starts at 1200 and is 500 after the first write.
    std::uint64_t left = reply.head_size + reply.body_size;
    if (left > buffer.size()) buffer.reserve(body_read_size);
    for (;;) {
        const auto ready = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        if (ready > 0) {
            const std::string_view bytes(static_cast<const char*>(buffer.data().data()), ready);
            if (!co_await write(bytes)) co_return false;
            // Consumed only after the write, which reads straight from the buffer.
            buffer.consume(ready);
            left -= ready;
        }
        if (left == 0) break;
        // Set anew before each read, so it bounds one piece and not the whole reply.
        node.must_progress_by(std::chrono::steady_clock::now() + piece_timeout);
        // Never more than `left`, so a read cannot run past the end of this reply.
        const std::size_t room =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, body_read_size));
        auto [ec, n] = co_await node.socket().async_read_some(buffer.prepare(room), use_tuple);
        // The end of the stream is an error here too, as bytes are still owed to the visitor.
        if (ec) co_return false;
        buffer.commit(n);
    }
    if (buffer.capacity() > head_read_size) buffer.shrink_to_fit();
    co_return true;
}

}  // namespace vexor::server

// Asking the node that holds a tunnel for its records: one request over a kept connection to
// its internal listener, its JSON answer read whole.
#include "server/inspector/holder_relay.hpp"

#include "server/cluster/node_link.hpp"
#include "server/cluster/node_upstream.hpp"
#include "server/edge/server_state.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

namespace vexor::server::inspector {
namespace {

// The largest answer taken from another node: a list of every kept exchange is far smaller.
constexpr std::uint64_t largest_answer = std::uint64_t{64} << 20;

// Writes the head only; the body travels separately. Content-Length is sent even when it is 0, so
// the other node knows where the request ends, and the blank line after it closes the head.
std::string holder_head(std::string_view method, std::string_view target, std::string_view secret,
                        std::string_view visitor, std::size_t body_size) {
    std::string head;
    head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: inspector\r\n");
    head.append(secret_field).append(": ").append(secret).append("\r\n");
    head.append(visitor_field).append(": ").append(visitor).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(body_size)).append("\r\n\r\n");
    return head;
}

}  // namespace

// `method`, `body` and `visitor` are views that the coroutine does not copy on entry, so the
// caller must keep their text alive until the answer is in.
boost::asio::awaitable<std::optional<inspect_answer>> ask_holder(server_state& state,
                                                                 std::string address,
                                                                 std::string_view method,
                                                                 std::string target,
                                                                 std::string_view body,
                                                                 std::string_view visitor) {
    const server_options& options = state.options;
    const std::string head =
        holder_head(method, target, state.cluster_secret, visitor, body.size());
    node_request sent;
    sent.address = address;
    sent.method = method;
    sent.head = head;
    sent.body = body;
    sent.connect_timeout = options.head_timeout;
    // A replay waits for the application's answer on the holder.
    sent.reply_timeout = options.request_timeout + options.head_timeout;
    sent.idle_limit = options.idle_timeout / 2;
    sent.max_head = max_request_head;
    const auto executor = co_await boost::asio::this_coro::executor;
    std::optional<node_reply> reply = co_await exchange_with_node(executor, sent);
    // The announced size is checked before the rest of the body is read. Leaving here, or on a
    // read error below, skips `keep_upstream`, so a half-read connection is not reused.
    if (!reply || reply->body_size > largest_answer) co_return std::nullopt;
    node_upstream& node = *reply->upstream;
    auto& buffer = node.buffer();
    // The head is still in the buffer, so it counts too: with a head of 200 bytes, a body of 1000
    // and 700 bytes already buffered, `whole` is 1200 and the next read asks for at most 500.
    const std::uint64_t whole = reply->head_size + reply->body_size;
    while (buffer.size() < whole) {
        // Renewed before each read, so it limits a stall and not the total time of a long answer
        // that keeps coming.
        node.must_progress_by(std::chrono::steady_clock::now() + options.head_timeout);
        const std::size_t room = static_cast<std::size_t>(whole - buffer.size());
        auto [ec, n] = co_await node.socket().async_read_some(buffer.prepare(room), use_tuple);
        if (ec) co_return std::nullopt;
        buffer.commit(n);
    }
    inspect_answer answer;
    answer.status = reply->status;
    answer.body.assign(static_cast<const char*>(buffer.data().data()) + reply->head_size,
                       static_cast<std::size_t>(reply->body_size));
    // Must follow the copy into `answer.body`, which reads from this same buffer.
    buffer.consume(static_cast<std::size_t>(whole));
    if (reply->keep_alive) keep_upstream(std::move(reply->upstream));
    co_return answer;
}

// Opens a connection of its own and never hands it to `keep_upstream`, because the event stream
// occupies it until one side closes.
boost::asio::awaitable<std::unique_ptr<boost::beast::tcp_stream>> open_holder_stream(
    server_state& state, std::string address, const std::string& name, std::string_view visitor) {
    const server_options& options = state.options;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto connected = co_await connect_node(executor, std::move(address), options.head_timeout);
    if (!connected) co_return nullptr;
    auto stream = std::make_unique<boost::beast::tcp_stream>(std::move(*connected));
    const std::string head = holder_head("GET", "/inspect/api/events?tunnel=" + name,
                                         state.cluster_secret, visitor, 0);
    stream->expires_after(options.head_timeout);
    auto [ec, n] =
        co_await boost::asio::async_write(*stream, boost::asio::buffer(head), use_tuple);
    // The deadline covers sending the request only; left armed, it would cut off a live stream
    // that is merely quiet.
    stream->expires_never();
    if (ec) co_return nullptr;
    co_return stream;
}

}  // namespace vexor::server::inspector

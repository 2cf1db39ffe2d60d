// Two copies, the first to end ends the other.
#include "server/cluster/node_splice.hpp"

#include "common/asio_aliases.hpp"
#include "common/pumps.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <functional>
#include <utility>

namespace vexor::server {
namespace {

// Both ends, shared by the two copies and whichever closes them.
struct spliced {
    any_stream visitor;
    beast::tcp_stream node;
};

// Copies what `from` sends to `to`, beginning with `pending`, until either side ends.
template <class From, class To>
asio::awaitable<void> copy_until_end(From& from, To& to, beast::flat_buffer pending) {
    bool open = true;
    // The pending bytes were read before this copy began, so they must go out ahead of anything
    // read below. If writing them fails, the loop is never entered.
    if (pending.size() > 0) {
        auto [ec, n] = co_await asio::async_write(to, pending.data(), use_tuple);
        open = !ec;
    }
    std::array<char, 16384> buffer;
    while (open) {
        auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
        if (read_ec) break;
        // async_write completes only once all n bytes are out or it fails, so the next read cannot
        // overwrite bytes still being sent, and a slow receiver holds back its sender.
        auto [write_ec, written] =
            co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
        if (write_ec) break;
    }
}

}  // namespace

asio::awaitable<void> splice_with_node(std::unique_ptr<byte_stream> visitor,
                                       beast::tcp_stream node, beast::flat_buffer from_visitor,
                                       beast::flat_buffer from_node) {
    // A time limit set earlier on the stream would otherwise still apply and cut off a WebSocket
    // that is merely quiet.
    node.expires_never();
    auto both = std::make_shared<spliced>(spliced{any_stream(std::move(visitor)), std::move(node)});
    pump up{copy_until_end(both->visitor, both->node, std::move(from_visitor)),
            "A WebSocket relayed to another node failed: "};
    pump down{copy_until_end(both->node, both->visitor, std::move(from_node)),
              "A WebSocket relayed to another node failed: "};
    // Closing is what stops the other copy: its pending operation on the node's socket completes
    // with an error, which ends its loop.
    std::function<void()> close_both = [both] {
        error_code ignored;
        both->visitor.bytes().close();
        both->node.socket().close(ignored);
    };
    co_await run_pumps(both->node.get_executor(), std::move(up), std::move(down),
                       std::move(close_both));
}

}  // namespace vexor::server

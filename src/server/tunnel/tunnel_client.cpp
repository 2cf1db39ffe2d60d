// From a tunnel client's opening handshake to the end of its tunnel.
#include "server/tunnel/tunnel_client.hpp"

#include "common/asio_aliases.hpp"
#include "common/async_queue.hpp"
#include "common/console.hpp"
#include "common/watchdog.hpp"
#include "protocol/message.hpp"
#include "protocol/token.hpp"
#include "server/cluster/node_link.hpp"
#include "server/names/tunnel_name.hpp"
#include "server/ops/access_log.hpp"
#include "server/options/public_urls.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <variant>

namespace vexor::server {
namespace {

// A hello is small: a token and a port. Anything longer is not one.
constexpr std::size_t max_hello_size = 4096;

// What waiting for the hello produced.
struct hello_outcome {
    enum class kind { hello, not_hello, gone, timed_out };
    kind what = kind::gone;
    protocol::ClientHello hello;
};

// Reads the first message and reports what it was.
asio::awaitable<void> read_hello(std::shared_ptr<tunnel_stream> stream,
                                 queue_sender<hello_outcome> out) {
    // One byte more than a hello may have tells a longer message apart.
    std::string buffer(max_hello_size + 1, '\0');
    std::size_t size = 0;
    websocket_read piece;
    do {
        piece = co_await stream->read_some(asio::buffer(buffer.data() + size, buffer.size() - size));
        if (piece.error) {
            out.push({hello_outcome::kind::gone, {}});
            co_return;
        }
        size += piece.bytes;
        if (size > max_hello_size) {
            out.push({hello_outcome::kind::not_hello, {}});
            co_return;
        }
    } while (!piece.message_done);
    auto message = protocol::decode_message(std::string_view(buffer.data(), size));
    if (!piece.text || !message || !std::holds_alternative<protocol::ClientHello>(*message)) {
        out.push({hello_outcome::kind::not_hello, {}});
        co_return;
    }
    out.push({hello_outcome::kind::hello, std::get<protocol::ClientHello>(std::move(*message))});
}

// The first message, or timed_out once `timeout` has passed without one.
asio::awaitable<hello_outcome> wait_for_hello(std::shared_ptr<tunnel_stream> stream,
                                              std::chrono::seconds timeout) {
    auto [tx, rx] = make_queue<hello_outcome>();
    const auto strand = stream->get_executor();
    asio::co_spawn(strand, read_hello(stream, tx.clone()),
                   print_failure("Reading a tunnel client's hello failed: "));
    const watchdog deadline(strand, watchdog::clock_type::now() + timeout,
                            [timer_tx = std::move(tx)] {
                                timer_tx.push({hello_outcome::kind::timed_out, {}});
                            });
    auto first = co_await rx.async_receive(asio::use_awaitable);
    co_return first.value_or(hello_outcome{});
}

// Tells the client why it is refused, then closes the connection. A read may still be pending:
// the stream allows one write and one read at a time, and the close ends the read.
asio::awaitable<void> refuse(tunnel_stream& stream, std::string_view text) {
    // Built before the co_await (g++ 12, see common/asio_aliases.hpp).
    const std::string message = protocol::encode_message(protocol::Error{std::string(text)});
    if (!co_await stream.write(message, message_kind::text)) {
        co_await stream.close(websocket::close_code::policy_error);
    }
    stream.abort();
}

// How a claim of a name across the cluster ended.
enum class cluster_claim { claimed, replaced, refused, taken, unavailable };

// Claims `name` in the registry for the tunnel this node has just taken it for, with `token` (the
// hex digest of its token). A name another node holds for the same token is taken over when that
// node's tunnel does not answer a ping, or the node itself is gone; one held for another token
// never is. Every move is a compare-and-set, so of two nodes claiming one name, one wins.
asio::awaitable<cluster_claim> claim_in_cluster(tunnel_shared& state, std::string name,
                                                std::string token) {
    cluster_node& cluster = *state.cluster;
    bool replaced = false;
    // A name that changes hands while it is claimed is looked at again, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto claimed = co_await cluster.claim(name, token);
        switch (claimed.what) {
            case cluster_node::claim_outcome::unavailable: co_return cluster_claim::unavailable;
            case cluster_node::claim_outcome::taken: co_return cluster_claim::taken;
            case cluster_node::claim_outcome::claimed:
                co_return replaced ? cluster_claim::replaced : cluster_claim::claimed;
            case cluster_node::claim_outcome::held: break;
        }
        // The holder's own probe waits up to its probe time-out for a pong; a little more covers
        // the way there and back.
        probe_answer answer = probe_answer::unreachable;
        if (!claimed.holder.address.empty()) {
            answer = co_await probe_node(co_await asio::this_coro::executor,
                                         claimed.holder.address, name, state.cluster_secret,
                                         state.options.probe_timeout + std::chrono::seconds(2));
        }
        if (answer == probe_answer::alive) co_return cluster_claim::refused;
        const auto moved = co_await cluster.take_over(name, claimed.holder.id, token);
        if (!moved) co_return cluster_claim::unavailable;
        if (*moved) co_return cluster_claim::replaced;
        replaced = true;
    }
    co_return cluster_claim::refused;
}

}  // namespace

std::string hello_timeout_text(std::chrono::seconds timeout) {
    return std::string(expected_hello_text) + " within " +
           count_of(static_cast<std::size_t>(timeout.count()), "second");
}

asio::awaitable<void> serve_tunnel_client(std::shared_ptr<tunnel_stream> stream,
                                          std::shared_ptr<tunnel_shared> state, std::string peer) {
    const server_options& options = state->options;
    hello_outcome outcome = co_await wait_for_hello(stream, options.hello_timeout);
    switch (outcome.what) {
        case hello_outcome::kind::gone: co_return;
        case hello_outcome::kind::timed_out:
            co_await refuse(*stream, hello_timeout_text(options.hello_timeout));
            co_return;
        case hello_outcome::kind::not_hello:
            co_await refuse(*stream, expected_hello_text);
            co_return;
        case hello_outcome::kind::hello: break;
    }

    const auto canonical = protocol::canonical_token(outcome.hello.token);
    if (!canonical) {
        print_err("Tunnel client from " + peer + " refused: invalid token");
        co_await refuse(*stream, invalid_token_text);
        co_return;
    }
    const token_digest token = digest_of(*canonical);
    std::string name = tunnel_name(token, options.name_length);
    if (state->allowed && !state->allowed->allows(*canonical, token)) {
        log_tunnel_event(name, "refused: not on the allow list (from " + peer + ")");
        co_await refuse(*stream, token_not_allowed_text);
        co_return;
    }
    std::shared_ptr<tenants::tunnel_tenancy> tenancy;
    if (state->tenants) {
        auto given = state->tenants->name_for(token, name);
        if (!given) {
            // The digest, never the token, is what an operator adds to the file to admit it.
            log_tunnel_event(name, "refused: not admitted by the tenants file (token_sha256 " +
                                       hex_of(token) + ", from " + peer + ")");
            co_await refuse(*stream, token_not_allowed_text);
            co_return;
        }
        name = std::move(*given);
        tenancy = state->tenants->tenancy_for(token, name);
    }

    auto tunnel_ptr = std::make_shared<tunnel>(name, token, outcome.hello.local_port, stream,
                                               options.max_body, state->budget,
                                               options.ping_interval);
    tunnel_ptr->set_tenancy(std::move(tenancy));
    if (state->inspector) tunnel_ptr->watch_with(state->inspector->watch(name, peer));
    // Queued before the name is claimed, so the hello goes out ahead of any visitor's request.
    // A refused tunnel never runs its writer: the hello is then never sent.
    tunnel_ptr->send(protocol::encode_message(protocol::ServerHello{public_url(options, name)}));
    const auto claim = co_await state->tunnels.claim(tunnel_ptr, options.probe_timeout);
    if (claim == tunnel_table::claim_result::refused ||
        claim == tunnel_table::claim_result::taken) {
        const bool taken = claim == tunnel_table::claim_result::taken;
        log_tunnel_event(name, std::string(taken ? "refused: held by another token"
                                                 : "refused: already active") +
                                   " (from " + peer + ")");
        co_await refuse(*stream, taken ? name_taken_text : already_active_text);
        co_return;
    }

    bool replaced = claim == tunnel_table::claim_result::replaced;
    if (state->cluster) {
        const cluster_claim across = co_await claim_in_cluster(*state, name, hex_of(token));
        if (across == cluster_claim::refused || across == cluster_claim::taken) {
            state->tunnels.remove(*tunnel_ptr);
            const bool taken = across == cluster_claim::taken;
            log_tunnel_event(name, std::string(taken ? "refused: held by another token"
                                                     : "refused: already active") +
                                       " on another node (from " + peer + ")");
            co_await refuse(*stream, taken ? name_taken_text : already_active_text);
            co_return;
        }
        if (across == cluster_claim::unavailable) {
            // No error message: that would end the client for good. A plain close has it try
            // again after its back-off.
            state->tunnels.remove(*tunnel_ptr);
            log_tunnel_event(name, "turned away: the registry cannot be reached (from " + peer +
                                       ")");
            co_await stream->close(websocket::close_code::try_again_later);
            stream->abort();
            co_return;
        }
        replaced = replaced || across == cluster_claim::replaced;
    }

    std::string event = "connected from " + peer + ", local port " +
                        std::to_string(outcome.hello.local_port);
    if (replaced) event += " (replaced an unresponsive client)";
    log_tunnel_event(name, event);
    co_await tunnel_ptr->run();
    if (state->tunnels.remove(*tunnel_ptr) && state->cluster) {
        co_await state->cluster->release(name);
    }
}

}  // namespace vexor::server

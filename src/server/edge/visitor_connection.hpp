// The connection class behind serve_visitor: shared by the files that define its members
// (connection.cpp: reading, routing and the tunnel routes; own_routes.cpp: the server's own
// answers; policy_step.cpp: the tenants file's step; connection_io.cpp: writing and recording).
// Only those files include it.
#pragma once

#include "common/asio_aliases.hpp"
#include "server/budget/body_room.hpp"
#include "server/edge/body_intake.hpp"
#include "server/edge/listener.hpp"
#include "server/edge/route.hpp"
#include "server/edge/server_state.hpp"
#include "server/http/message_framing.hpp"
#include "server/http/request_reader.hpp"
#include "server/inspector/exchange_tap.hpp"
#include "server/ops/exchange_log.hpp"
#include "server/tenants/request_step.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vexor::server {

/// One visitor connection over a plain or TLS stream: it reads heads and bodies, writes replies
/// and sequences the steps of each request; the steps themselves live in their rooms.
template <class Stream>
class visitor_connection {
public:
    /// A connection from `peer` to a listener of `kind`; `buffer` and `body_refused` carry what
    /// was read on another thread before the connection moved.
    visitor_connection(Stream stream, std::shared_ptr<server_state> state, std::string peer,
                       listener_kind kind, beast::flat_buffer buffer = {},
                       bool body_refused = false)
        : stream_(std::move(stream)),
          state_(std::move(state)),
          peer_(std::move(peer)),
          buffer_(std::move(buffer)),
          body_refused_(body_refused),
          kind_(kind) {
        state_->metrics.visitors.fetch_add(1, std::memory_order_relaxed);
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            // Replies are written at once when the socket takes them, with no wait set up.
            error_code ignored;
            tcp().socket().non_blocking(true, ignored);
        }
    }

    ~visitor_connection() { state_->metrics.visitors.fetch_sub(1, std::memory_order_relaxed); }

    visitor_connection(const visitor_connection&) = delete;
    visitor_connection& operator=(const visitor_connection&) = delete;

    /// Serves requests until the connection ends, beginning with `carried` (a request whose head
    /// was read and routed on another thread) when there is one.
    asio::awaitable<void> serve(std::optional<request_reader> carried = std::nullopt,
                                std::optional<route> carried_route = std::nullopt);

private:
    // What became of a request: the connection goes on, is to be closed, was handed to another
    // task, or has ended.
    enum class next { keep_going, close, handed_over, ended };

    server_options const& options() const { return state_->options; }
    beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

    asio::awaitable<next> read_and_handle(bool first);
    asio::awaitable<next> refuse_head(error_code ec, framing_verdict framing,
                                      request_reader& reader);
    asio::awaitable<next> handle(request_reader& reader, std::optional<route> carried);
    route route_by_head(const visitor_request& request) const;
    bool move_to(const asio::any_io_executor& owner, request_reader& reader, route& where);

    // The forward step of each route.
    asio::awaitable<next> serve_route(request_reader& reader, own_route&);
    asio::awaitable<next> serve_route(request_reader& reader, node_endpoint_route&);
    asio::awaitable<next> serve_route(request_reader& reader, tunnel_route& where);
    asio::awaitable<next> serve_route(request_reader& reader, relayed_route& where);
    asio::awaitable<next> serve_route(request_reader& reader, node_route& where);
    asio::awaitable<next> serve_route(request_reader& reader, unknown_route& where);
    asio::awaitable<next> serve_route(request_reader& reader, refused_route& where);
    asio::awaitable<next> inspect(request_reader& reader, std::string_view visitor);
    asio::awaitable<next> serve_tunnel(request_reader& reader, std::shared_ptr<tunnel> target,
                                       std::string_view visitor, exchange_path path);
    asio::awaitable<next> relay_through(request_reader& reader, std::shared_ptr<tunnel> target,
                                        std::string_view visitor, exchange_path path);
    asio::awaitable<next> relay_websocket(request_reader& reader, std::shared_ptr<tunnel> target,
                                          std::string_view visitor);

    // The tenants file's step (policy_step.cpp): the visitor's address behind a trusted proxy;
    // a request for a tunnel with a tenancy, its guard asked first; the answer of a refusal.
    std::string_view visitor_of(request_reader& reader);
    asio::awaitable<next> serve_guarded(request_reader& reader, std::shared_ptr<tunnel> target,
                                        std::string_view visitor, exchange_path path);
    asio::awaitable<next> refuse_by_policy(request_reader& reader, tunnel& target,
                                           std::string_view visitor, exchange_path path,
                                           const tenants::decision& decided);

    // Writing and recording.
    asio::awaitable<bool> write(std::string_view head, std::string_view body);
    asio::awaitable<next> reply(unsigned status, std::string_view type, std::string_view body,
                                request_reader& reader, bool keep_alive,
                                const protocol::header_list& extra = {});
    asio::awaitable<next> error_reply(unsigned status, std::string_view detail,
                                      request_reader& reader, bool keep_alive,
                                      const protocol::header_list& extra = {});
    asio::awaitable<next> own_answer(request_reader& reader, exchange_summary& exchange,
                                     const refusal& answer, bool keep_alive);
    void record(exchange_summary& exchange);
    asio::awaitable<next> metrics(request_reader& reader);
    asio::awaitable<void> close();

    body_room room_for_body(std::string_view visitor) const {
        return body_room(state_->budget, state_->address_shares, std::string(visitor));
    }

    Stream stream_;
    std::shared_ptr<server_state> state_;
    std::string peer_;
    beast::flat_buffer buffer_;
    bool body_refused_ = false;  // the current request announced a body over the limit
    const listener_kind kind_;
    std::string visitor_;         // whom a trusted proxy named for the current request
    std::string parsed_visitor_;  // what visitor_ip_ was parsed from
    asio::ip::address visitor_ip_;
    tenants::connection_hold hold_;  // in the count of the tunnel it last reached
    inspector::exchange_tap record_;  // the inspector's record of the exchange being relayed
};

/// The two streams a visitor connection has.
using plain_connection = visitor_connection<boost::beast::tcp_stream>;
using tls_connection = visitor_connection<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

}  // namespace vexor::server

// The tenants file's step of the pipeline, between route and admit: the visitor's address as
// the rules see it, the tunnel's guard asked on its thread, and the answer of a refusal.
#include "common/asio_aliases.hpp"
#include "common/run_on.hpp"
#include "common/runtime.hpp"
#include "server/edge/pages.hpp"
#include "server/edge/visitor_connection.hpp"
#include "server/ops/access_log.hpp"
#include "server/tenants/request_step.hpp"
#include "server/tunnel/tunnel.hpp"
#include "server/tunnel/websocket_relay.hpp"

namespace vexor::server {
namespace {

constexpr std::string_view html_type = "text/html; charset=utf-8";

}  // namespace

template <class Stream>
std::string_view visitor_connection<Stream>::visitor_of(request_reader& reader) {
    if (kind_ == listener_kind::nodes || options().edge.trusted_proxies.empty()) return peer_;
    const auto visitor =
        tenants::visitor_of(peer_, options().edge.trusted_proxies, reader.get().fields);
    visitor_ = visitor ? visitor->to_string() : peer_;
    return visitor_;
}

// A request for a tunnel with a tenancy: the tunnel's guard decides on the tunnel's thread
// (awaited directly when already there), then the request is relayed or refused.
template <class Stream>
auto visitor_connection<Stream>::serve_guarded(request_reader& reader,
                                               std::shared_ptr<tunnel> target,
                                               std::string_view visitor, exchange_path path)
    -> asio::awaitable<next> {
    const auto& tenancy = target->tenancy();  // set: serve_tunnel looked
    visitor_request& request = reader.get();
    // A connection's visitor is parsed once, not per request.
    if (visitor != parsed_visitor_ || parsed_visitor_.empty()) {
        error_code ec;
        visitor_ip_ = asio::ip::make_address(visitor, ec);
        if (ec) co_return next::close;
        parsed_visitor_ = std::string(visitor);
    }
    hold_.hold(tenancy);
    const auto announced = reader.content_length();
    const tenants::request_facts facts = tenants::facts_of(
        visitor_ip_, request.fields,
        announced ? std::optional<std::uint64_t>(*announced) : std::nullopt, hold_, *tenancy);
    tenants::decision decided;
    if (running_on(target->get_executor())) {
        decided.verdict = co_await tenancy->guard.admit(facts);
        if (const auto* policy = tenancy->guard.policy()) decided.max_body = policy->max_body;
    } else {
        decided = co_await run_on(target->get_executor(), tenants::decide(*tenancy, facts));
    }
    const auto* let = std::get_if<tenants::admitted>(&decided.verdict);
    if (!let) co_return co_await refuse_by_policy(reader, *target, visitor, path, decided);
    if (let->strip_authorization) tenants::strip_authorization(request.fields);
    // A chunked body is held to the tunnel's limit as it arrives.
    if (!reader.is_done()) reader.body_limit(decided.max_body);
    if (is_websocket_upgrade(request)) {
        co_return co_await relay_websocket(reader, std::move(target), visitor);
    }
    co_return co_await relay_through(reader, std::move(target), visitor, path);
}

// The answer of a request the guard did not admit: a revoked tunnel is dropped and answered as
// one that is not there; a refusal is counted by reason, written and recorded.
template <class Stream>
auto visitor_connection<Stream>::refuse_by_policy(request_reader& reader, tunnel& target,
                                                  std::string_view visitor,
                                                  exchange_path path,
                                                  const tenants::decision& decided)
    -> asio::awaitable<next> {
    if (std::holds_alternative<tenants::tunnel_revoked>(decided.verdict)) {
        log_tunnel_event(target.name(), "dropped: the tenants file no longer admits it");
        target.drop();
        co_return co_await reply(404, html_type, unknown_tunnel_page(target.name()), reader,
                                 reader.keep_alive());
    }
    const visitor_request& request = reader.get();
    exchange_summary exchange = exchange_summary::begin(path, target.name(), request.method,
                                                        request.target, {}, visitor);
    const auto& refused = std::get<tenants::refused>(decided.verdict);
    state_->metrics.count_refusal(refused.reason);
    refusal answer{refused.status, tenants::refusal_detail(refused), {}};
    for (const auto& field : refused.fields) answer.fields.emplace_back(field.name, field.value);
    const bool keep_alive = tenants::keeps_connection(refused) &&
                            !is_websocket_upgrade(request) && reader.keep_alive();
    co_return co_await own_answer(reader, exchange, answer, keep_alive);
}

#define VEXOR_POLICY_STEP(connection)                                                           \
    template std::string_view connection::visitor_of(request_reader&);                        \
    template asio::awaitable<connection::next> connection::serve_guarded(                     \
        request_reader&, std::shared_ptr<tunnel>, std::string_view, exchange_path);           \
    template asio::awaitable<connection::next> connection::refuse_by_policy(                  \
        request_reader&, tunnel&, std::string_view, exchange_path, const tenants::decision&);
VEXOR_POLICY_STEP(plain_connection)
VEXOR_POLICY_STEP(tls_connection)
#undef VEXOR_POLICY_STEP

}  // namespace vexor::server

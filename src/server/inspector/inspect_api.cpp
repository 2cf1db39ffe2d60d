// The inspector's answers: who asks (session cookie, Bearer token, the operator's secret), which
// tunnel they see, and the JSON of what its ring holds.
#include "server/inspector/inspect_api.hpp"

#include "common/http_text.hpp"
#include "server/ops/access_log.hpp"
#include "server/inspector/api_json.hpp"
#include "server/inspector/api_route.hpp"
#include "server/inspector/holder_relay.hpp"
#include "server/inspector/origin_check.hpp"
#include "server/inspector/page_files.hpp"
#include "server/inspector/replay.hpp"
#include "server/inspector/security_headers.hpp"
#include "server/edge/server_state.hpp"
#include "server/tunnel/tunnel.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace vexor::server::inspector {
namespace {

// Turns a request for the inspector into one answer. The route is worked out first; page files,
// login, logout and routing errors are answered without credentials, and the rest goes through
// `api`, which throttles, authenticates, checks the origin of changes, settles which tunnel is
// meant and then either relays to the node holding it or answers from this node. In `from_holder`
// an empty result means "answer here", while an error answer is final. Requests from another node
// are not relayed again, which keeps nodes from asking each other in circles.
inspect_answer json(unsigned status, std::string body) {
    inspect_answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

inspect_answer error(unsigned status, std::string_view message) {
    return json(status, error_json(message));
}

// The first match wins, whatever its case. An absent field and an empty one both give an empty
// view, and the view points into `fields`, so it must not outlive them.
std::string_view field(const protocol::header_list& fields, std::string_view name) {
    for (const auto& [n, value] : fields) {
        if (iequals(n, name)) return value;
    }
    return {};
}

bool has_bearer(const protocol::header_list& fields) {
    return std::any_of(fields.begin(), fields.end(), [](const auto& f) {
        return iequals(f.first, "authorization") && bearer_token(f.second).has_value();
    });
}

// A browser's request that changes something must come from the inspector's own page.
bool from_own_page(const inspector_service& service, const inspect_request& request) {
    return same_origin(field(request.fields, "origin"), service.origin());
}

inspect_answer wrong_origin() {
    return error(403, "This request did not come from the inspector's page.");
}

// Retry-After is at least 1: a wait of 0 seconds would invite the client to try again at once.
inspect_answer slow_down(std::chrono::seconds wait) {
    inspect_answer answer =
        error(429, "Too many failed logins from this address; try again later.");
    answer.fields.emplace_back("Retry-After", std::to_string(std::max<long long>(1, wait.count())));
    return answer;
}

inspect_answer page(const inspect_route& route) {
    const page_file* file = find_page_file(route.file);
    if (!file) return error(404, "There is nothing at this address.");
    inspect_answer answer;
    answer.content_type = file->content_type;
    answer.body = std::string(file->body);
    return answer;
}

// The order matters. The origin comes first, so another site's page cannot run up failures for the
// visitor's address; the wait comes before the token is looked at, so during it even a right token
// gets 429.
inspect_answer login(inspector_service& service, const inspect_request& request) {
    if (!from_own_page(service, request)) return wrong_origin();
    if (const auto wait = service.logins.retry_after(request.visitor)) return slow_down(*wait);
    const auto offered = form_field(request.body, "token");
    // A body without a `token` field gives no principal either, and so counts as a failed login
    // like a wrong token.
    const auto who = offered ? login_principal(*offered, service.check()) : std::nullopt;
    if (!who) {
        service.logins.failed(request.visitor);
        return error(401, "That token opens no tunnel here.");
    }
    const auto id = service.sessions.open(*who);
    // The token was right, so this is not counted as a failure.
    if (!id) return error(503, "No session could be opened; try again.");
    inspect_answer answer = json(200, session_json(*who));
    answer.fields.emplace_back("Set-Cookie", session_cookie(*id, service.transport()));
    return answer;
}

// Needs no valid session: without one there is nothing to close, but the answer is still 204 with
// the cookie that ends the browser's copy.
inspect_answer logout(inspector_service& service, const inspect_request& request) {
    if (!from_own_page(service, request)) return wrong_origin();
    if (const auto id = session_id_in(request.fields)) service.sessions.close(*id);
    inspect_answer answer = json(204, {});
    answer.fields.emplace_back("Set-Cookie", ended_session_cookie(service.transport()));
    return answer;
}

// The tunnels of this node, by name.
std::string local_tunnels(server_state& state) {
    std::vector<tunnel_summary> tunnels;
    for (const auto& t : state.tunnels.all()) {
        // A tunnel without a watch is not inspected and stays out of the list.
        if (const tunnel_watch* watch = t->watched()) tunnels.push_back(watch->summary());
    }
    std::sort(tunnels.begin(), tunnels.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return tunnel_list_json(tunnels);
}

// The items of a {"tunnels": [...]} list, as its node wrote them; "" when there are none.
std::string_view list_items(std::string_view list) {
    // The first '[' and the last ']' are the list's own, as it is the outermost array; brackets
    // inside the items stay untouched. In {"tunnels":[]} they stand at 11 and 12, so the result is
    // an empty view.
    const auto open = list.find('[');
    const auto close = list.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
        return {};
    }
    return list.substr(open + 1, close - open - 1);
}

// Every node's tunnels: this node's, then each other node's answer for its own (a node that
// does not answer is left out).
boost::asio::awaitable<inspect_answer> tunnel_list(server_state& state,
                                                   const inspect_request& request) {
    std::string list = local_tunnels(state);
    // A node asked by another node gives only its own tunnels; otherwise each would ask all the
    // others in turn.
    if (!state.cluster || request.from_node) co_return json(200, std::move(list));
    std::string items(list_items(list));
    const std::vector<node_ref> nodes = co_await state.cluster->other_nodes();
    // Nodes are asked one after the other, so slow ones add up their waits. Names are sorted
    // within each node's part, not across the merged list.
    for (const node_ref& node : nodes) {
        // No `continue` after a co_await in this loop: g++ 12 miscompiles one.
        if (!node.address.empty()) {
            std::optional<inspect_answer> theirs = co_await ask_holder(
                state, node.address, "GET", "/inspect/api/tunnels", {}, request.visitor);
            // `more` points into `theirs`, so it has to be appended before this round of the loop
            // ends.
            const std::string_view more =
                theirs && theirs->status == 200 ? list_items(theirs->body) : std::string_view{};
            // A comma goes in only between two non-empty parts: "A", "" and "B" become "A,B",
            // which keeps the JSON valid when a node has no tunnels.
            if (!more.empty() && !items.empty()) items += ',';
            items += more;
        }
    }
    co_return json(200, "{\"tunnels\":[" + items + "]}");
}

// The operator ends a tunnel: its client's session ends (a close, which the client takes as the
// end), its owner's sessions end, and its records go.
inspect_answer close_tunnel(server_state& state, const std::string& name) {
    // The shared pointer keeps the tunnel alive through the close, even if the table drops it
    // meanwhile.
    const std::shared_ptr<tunnel> held = state.tunnels.find(name);
    if (!held) return error(404, "No tunnel of that name is connected to this server.");
    log_tunnel_event(name, "closed by the operator");
    held->close(boost::beast::websocket::close_code::policy_error);
    state.inspector->forget_tunnel(name);
    return json(204, {});
}

// The tunnel whose records `who` asks for: its own, or the operator's ?tunnel= choice.
std::variant<std::string, inspect_answer> scope(const principal& who, const inspect_route& route) {
    // The operator has no tunnel of its own, so there is no default to fall back on.
    if (who.role == access::operator_view) {
        if (route.tunnel.empty()) return error(400, "Name the tunnel with ?tunnel=NAME.");
        return route.tunnel;
    }
    // A tunnel's own credentials may leave the name out or repeat it. Another name is refused
    // rather than ignored, so the caller is not shown records of a tunnel it did not ask for.
    if (!route.tunnel.empty() && route.tunnel != who.tunnel) {
        return error(403, "These credentials see their own tunnel only.");
    }
    return who.tunnel;
}

// The reads of one tunnel's records.
inspect_answer read_records(inspector_service& service, const inspect_route& route,
                            const std::string& name) {
    // A null ring means nothing is kept under this name. Lists then come back empty with 200,
    // while a single record gives 404, the same answer as for an id the ring does not have. Who
    // may read `name` is settled by the caller.
    const std::shared_ptr<tunnel_ring> ring = service.rings.find(name);
    switch (route.what) {
        case endpoint::exchanges:
            if (!ring) return json(200, exchange_list_json(name, {}));
            return json(200, exchange_list_json(name, ring->exchanges(route.limit)));
        case endpoint::exchange: {
            const auto record = ring ? ring->exchange(route.id) : nullptr;
            if (!record) return error(404, "No such exchange is kept.");
            return json(200, exchange_detail_json(*record));
        }
        case endpoint::websockets:
            if (!ring) return json(200, websocket_list_json(name, {}));
            return json(200, websocket_list_json(name, ring->websockets(route.limit)));
        case endpoint::websocket: {
            const auto record = ring ? ring->websocket(route.id) : std::nullopt;
            if (!record) return error(404, "No such WebSocket is kept.");
            return json(200, websocket_detail_json(*record));
        }
        default: return error(404, "There is nothing at this address.");
    }
}

// Everything that can be refused is checked before anything is sent: the record, the edits, the
// plan made of both, and last the tunnel. The record comes from the ring but the tunnel from the
// live table, so a kept exchange may be readable and yet not replayable, which gives 503.
boost::asio::awaitable<inspect_answer> replay(server_state& state, const inspect_request& request,
                                              const inspect_route& route,
                                              const std::string& name) {
    const std::shared_ptr<tunnel_ring> ring = state.inspector->rings.find(name);
    const auto record = ring ? ring->exchange(route.id) : nullptr;
    if (!record) co_return error(404, "No such exchange is kept.");
    auto edits = parse_replay_edits(request.body, state.options.max_body);
    if (!edits) co_return error(400, edits.error().message);
    auto planned = plan_replay(*record, std::move(*edits));
    if (!planned) co_return error(400, planned.error().message);
    std::shared_ptr<tunnel> target = state.tunnels.find(name);
    if (!target) co_return error(503, "The tunnel is not connected to this server.");
    const std::uint64_t id =
        co_await replay_exchange(state, std::move(target), std::move(*planned), request.visitor);
    if (id == 0) co_return error(503, "The replay's record could not be kept.");
    co_return json(200, id_json(id));
}

// In a cluster, the records of a tunnel held by another node are that node's to answer with.
boost::asio::awaitable<std::optional<inspect_answer>> from_holder(server_state& state,
                                                                  const inspect_request& request,
                                                                  const inspect_route& route,
                                                                  const std::string& name) {
    // Three cases stay on this node: no cluster, a request another node has already relayed, and a
    // tunnel held right here.
    if (!state.cluster || request.from_node || state.tunnels.find(name)) co_return std::nullopt;
    std::optional<node_ref> owner = co_await state.cluster->owner_of(name);
    if (!owner) co_return std::nullopt;  // held nowhere: what this node kept
    // Events cannot go through `ask_holder`, which reads an answer to its end. The open connection
    // is handed on in the answer instead.
    if (route.what == endpoint::events) {
        std::unique_ptr<boost::beast::tcp_stream> holder;
        if (!owner->address.empty()) {
            holder = co_await open_holder_stream(state, owner->address, name, request.visitor);
        }
        if (!holder) co_return error(502, "The node that holds this tunnel cannot be reached.");
        inspect_answer answer;
        answer.holder = std::move(holder);
        co_return answer;
    }
    std::string target(request.target);
    // The holder sees this request as the operator's, and the operator must name a tunnel, so a
    // name left out is added here. For a tunnel "blue", /p becomes /p?tunnel=blue and /p?a=1
    // becomes /p?a=1&tunnel=blue.
    if (route.tunnel.empty()) target += (target.find('?') == std::string::npos ? "?" : "&");
    if (route.tunnel.empty()) target += "tunnel=" + name;
    if (owner->address.empty()) {
        co_return error(502, "The node that holds this tunnel cannot be reached.");
    }
    std::optional<inspect_answer> relayed = co_await ask_holder(
        state, owner->address, request.method, std::move(target), request.body, request.visitor);
    if (!relayed) co_return error(502, "The node that holds this tunnel cannot be reached.");
    co_return relayed;
}

// Who asks: another node of the cluster speaks for the operator.
std::optional<authenticated> asker(inspector_service& service, const inspect_request& request) {
    // The flag alone gives the operator's view; sessions and fields are not looked at. The bearer
    // carrier also exempts the request from the page origin check in `api`.
    if (request.from_node) {
        return authenticated{{access::operator_view, {}}, credential_carrier::bearer};
    }
    return authenticate(request.fields, service.sessions, service.check());
}

boost::asio::awaitable<inspect_answer> api(server_state& state, const inspect_request& request,
                                           const inspect_route& route) {
    inspector_service& service = *state.inspector;
    // A guessed Bearer token counts as a failed login.
    const bool bearer = !request.from_node && has_bearer(request.fields);
    // Checked before authentication, so a waiting address learns nothing about the token it sends.
    // Requests without a Bearer token skip this and are not counted as failures either.
    if (bearer) {
        if (const auto wait = service.logins.retry_after(request.visitor)) {
            co_return slow_down(*wait);
        }
    }
    const auto who = asker(service, request);
    if (!who) {
        if (bearer) service.logins.failed(request.visitor);
        co_return error(401,
                        "Log in first, or send Authorization: Bearer with the tunnel's token.");
    }
    const bool changes = route.what == endpoint::replay || route.what == endpoint::close_tunnel;
    // A browser attaches cookies by itself, even to a request started by another site, so a cookie
    // alone does not show that the page asked. An Authorization: Bearer field has to be set on
    // purpose and needs no such check.
    if (changes && who->carrier == credential_carrier::cookie && !from_own_page(service, request)) {
        co_return wrong_origin();
    }
    // Describes the asker and not a tunnel, so it is answered before any tunnel is chosen or
    // another node is asked.
    if (route.what == endpoint::session) co_return json(200, session_json(who->who));
    if (route.what == endpoint::tunnels || route.what == endpoint::close_tunnel) {
        if (who->who.role != access::operator_view) {
            co_return error(403, "Only the server's operator may do this.");
        }
        if (route.what == endpoint::tunnels) co_return co_await tunnel_list(state, request);
        // The role is checked above, before relaying, because the holder will take the request as
        // the operator's.
        std::optional<inspect_answer> relayed =
            co_await from_holder(state, request, route, route.tunnel);
        if (!relayed) co_return close_tunnel(state, route.tunnel);
        // Closed by its holder: its owner's sessions here end too.
        if (relayed->status == 204) service.sessions.close_tunnel(route.tunnel);
        co_return std::move(*relayed);
    }
    // Must come before `from_holder`: a relayed request has the operator's view on the other node,
    // so this is where a tunnel's credentials are held to their own tunnel.
    auto scoped = scope(who->who, route);
    if (auto* refused = std::get_if<inspect_answer>(&scoped)) co_return std::move(*refused);
    // Refers into `scoped`, which lives in the coroutine's frame and so stays valid across the
    // awaits below.
    const std::string& name = std::get<std::string>(scoped);
    std::optional<inspect_answer> relayed = co_await from_holder(state, request, route, name);
    if (relayed) co_return std::move(*relayed);
    if (route.what == endpoint::replay) co_return co_await replay(state, request, route, name);
    if (route.what == endpoint::events) {
        // Only a tunnel that has registered has a ring: a stream never makes one, or anyone
        // with a token of their own making could fill the table. The page's stream tries again
        // by itself until the tunnel connects.
        const std::shared_ptr<tunnel_ring> ring = service.rings.find(name);
        if (!ring) co_return error(404, "This tunnel has not connected to this server yet.");
        const auto executor = co_await boost::asio::this_coro::executor;
        inspect_answer answer;
        // An empty feed means the ring took no further subscriber; no stream is started then.
        answer.feed = event_feed::subscribe(*ring, executor);
        if (!answer.feed) co_return error(503, "This tunnel has as many live streams as it may.");
        co_return answer;
    }
    co_return read_records(service, route, name);
}

// The cases listed here need no credentials. Everything else falls to `api`, so an endpoint added
// without a case of its own asks for a login by default.
boost::asio::awaitable<inspect_answer> route_and_answer(server_state& state,
                                                        const inspect_request& request) {
    const inspect_route route = route_inspect(request.method, request.target);
    switch (route.what) {
        case endpoint::page: co_return page(route);
        case endpoint::add_slash: {
            inspect_answer answer = error(308, "The inspector is at /inspect/.");
            answer.fields.emplace_back("Location", "/inspect/");
            co_return answer;
        }
        case endpoint::login: co_return login(*state.inspector, request);
        case endpoint::logout: co_return logout(*state.inspector, request);
        case endpoint::bad_request: co_return error(400, route.error);
        case endpoint::wrong_method: {
            inspect_answer answer = error(405, "This address does not take that method.");
            answer.fields.emplace_back("Allow", std::string(route.allow));
            co_return answer;
        }
        case endpoint::not_found: co_return error(404, "There is nothing at this address.");
        default: co_return co_await api(state, request, route);
    }
}

}  // namespace

// The fields are added here, after routing, so that errors and redirects carry them as well as
// pages and JSON.
boost::asio::awaitable<inspect_answer> answer_inspect(server_state& state,
                                                      const inspect_request& request) {
    inspect_answer answer = co_await route_and_answer(state, request);
    // The server's own reply head writes Cache-Control itself.
    for (const auto& [name, value] : security_fields) {
        if (name != "Cache-Control") answer.fields.emplace_back(name, value);
    }
    co_return answer;
}

}  // namespace vexor::server::inspector

// The facts of a request, the guard's decision, and the words of a refusal.
#include "server/tenants/request_step.hpp"

#include "common/http_text.hpp"
#include "server/tenants/forwarded_for.hpp"

#include <algorithm>
#include <vector>

namespace vexor::server::tenants {

// Turns a request's peer address and header fields into what the tunnel's guard judges, and the
// guard's verdict into what the visitor is told. The address visitor_of settles on goes into
// facts_of, whose result decide passes to the guard. strip_authorization has to come after
// facts_of, which would otherwise find no credentials. For a refusal, refusal_detail gives the
// wording and keeps_connection says whether the connection can go on.
std::optional<boost::asio::ip::address> visitor_of(std::string_view peer,
                                                   const address_ranges& trusted,
                                                   const protocol::header_list& fields) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(peer, ec);
    if (ec) return std::nullopt;
    // A peer outside `trusted` is taken as the visitor itself and its X-Forwarded-For ignored,
    // since any client can write that field.
    if (trusted.empty() || !trusted.contains(to_peer_address(address))) return address;
    std::vector<std::string_view> forwarded;
    for (const auto& [name, value] : fields) {
        // The field may occur several times; the values are kept in the order they came.
        if (iequals(name, "x-forwarded-for")) forwarded.push_back(value);
    }
    return forwarded_visitor(address, trusted, forwarded);
}

request_facts facts_of(const boost::asio::ip::address& visitor,
                       const protocol::header_list& fields,
                       std::optional<std::uint64_t> body_length, const connection_hold& hold,
                       const tunnel_tenancy& tenancy) {
    request_facts facts;
    facts.visitor = to_peer_address(visitor);
    facts.body_length = body_length;
    // The hold leaves its own connection out when it is counted on this tenancy: with 5 open this
    // is 4, otherwise 5.
    facts.other_connections = hold.others_on(tenancy);
    // Counting, rather than testing whether a value is set, keeps a third field from being
    // accepted after the second has cleared the first.
    std::size_t seen = 0;
    for (const auto& [name, value] : fields) {
        if (!iequals(name, "authorization")) continue;
        // Two credentials are none: which one would count is anyone's guess.
        if (++seen == 1) {
            facts.authorization = value;
        } else {
            facts.authorization.reset();
        }
    }
    return facts;
}

// `tenancy` is used again after the wait, so the caller keeps it alive, like `facts`, until the
// coroutine finishes.
boost::asio::awaitable<decision> decide(tunnel_tenancy& tenancy, const request_facts& facts) {
    // Awaited on a line of its own: g++ 12 frees a temporary of a co_await inside braces too
    // early (see common/asio_aliases.hpp).
    admission verdict = co_await tenancy.guard.admit(facts);
    decision out;
    out.verdict = std::move(verdict);
    // A null policy leaves max_body at 0.
    if (const tenant_policy* policy = tenancy.guard.policy()) out.max_body = policy->max_body;
    co_return out;
}

void strip_authorization(protocol::header_list& fields) {
    std::erase_if(fields, [](const auto& field) { return iequals(field.first, "authorization"); });
}

std::string_view refusal_detail(const refused& refusal) {
    switch (refusal.reason) {
        case refusal_reason::ip: return "This tunnel does not accept visitors from your address.";
        case refusal_reason::auth:
            // The auth reason covers two cases, told apart by status: 401 asks for credentials,
            // any other status reports too many failures.
            return refusal.status == 401
                       ? "This tunnel asks for a user name and password."
                       : "Too many failed sign-ins from your address; try again later.";
        case refusal_reason::body: return "The request body is larger than this tunnel accepts.";
        case refusal_reason::rate: return "Too many requests for this tunnel; try again later.";
        case refusal_reason::connections:
            return "This tunnel has as many visitor connections open as it may; try again "
                   "shortly.";
    }
    return "The request was refused.";
}

// Unread body bytes would otherwise be taken for the start of the next request on the connection.
bool keeps_connection(const refused& refusal) { return refusal.reason != refusal_reason::body; }

}  // namespace vexor::server::tenants

// The policy step as the request pipeline calls it: the facts of a visitor's request, the
// guard's decision on them, and what the answer says.
#pragma once

#include "protocol/message.hpp"
#include "server/tenants/tenant_service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace vexor::server::tenants {

/// Who sent a request that came from `peer` (an address in text form) with `fields`: the peer,
/// or, when it is one of `trusted`, the visitor its X-Forwarded-For fields name. Nothing when
/// `peer` is no address.
std::optional<boost::asio::ip::address> visitor_of(std::string_view peer,
                                                   const address_ranges& trusted,
                                                   const protocol::header_list& fields);

/// The facts of a request from `visitor` with `fields` and the announced `body_length`, on a
/// connection that `hold` counts: the Authorization value when there is exactly one.
request_facts facts_of(const boost::asio::ip::address& visitor,
                       const protocol::header_list& fields,
                       std::optional<std::uint64_t> body_length, const connection_hold& hold,
                       const tunnel_tenancy& tenancy);

/// The guard's answer, and the largest body the tunnel's policy takes (0 when revoked), for a
/// chunked body that is yet to arrive.
struct decision {
    admission verdict;
    std::uint64_t max_body = 0;
};

/// Runs `tenancy`'s guard on `facts`; on the tunnel's thread. `facts` outlives the call.
boost::asio::awaitable<decision> decide(tunnel_tenancy& tenancy, const request_facts& facts);

/// Removes every Authorization field: the credentials of basic auth go no further.
void strip_authorization(protocol::header_list& fields);

/// The sentence of the error page that answers `refusal`.
std::string_view refusal_detail(const refused& refusal);

/// Whether the visitor's connection may carry on after `refusal`: not after a body over the
/// limit, which is never read.
bool keeps_connection(const refused& refusal);

}  // namespace vexor::server::tenants

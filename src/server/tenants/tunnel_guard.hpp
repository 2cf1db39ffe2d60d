// The policy step of a tunnel's request pipeline: what the tenants file lets through to the
// tunnel's application, checked for each request before anything of it is relayed.
#pragma once

#include "server/tenants/address_buckets.hpp"
#include "server/tenants/basic_auth.hpp"
#include "server/tenants/policy_source.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexor::server::tenants {

/// What the policy step needs to know of a request.
struct request_facts {
    peer_address visitor;  // the visitor's address, after PROXY headers and trusted proxies
    std::optional<std::string_view> authorization;  // the Authorization value, if there is one
    std::optional<std::uint64_t> body_length;       // the announced Content-Length, if any
    std::size_t other_connections = 0;  // visitor connections open on the tunnel besides this one
};

/// Why a request was refused: the reasons /metrics counts.
enum class refusal_reason { ip, auth, body, rate, connections };

/// The label of `reason` in /metrics and the access log: "ip", "auth", "body", "rate",
/// "connections".
std::string_view reason_label(refusal_reason reason);

/// Let through; with basic auth on, every Authorization field is to be removed before the
/// request is relayed, so the application never sees the credentials.
struct admitted {
    bool strip_authorization = false;
    bool operator==(const admitted&) const = default;
};

/// A header field of a refusal.
struct reply_field {
    std::string name;
    std::string value;
    bool operator==(const reply_field&) const = default;
};

/// Answered by the server with `status` and `fields`, nothing relayed: 403 (ip), 401 with
/// WWW-Authenticate (auth), 429 with Retry-After (auth: slow down; rate), 413 (body), 503 with
/// Retry-After (connections).
struct refused {
    unsigned status = 0;
    std::vector<reply_field> fields;
    refusal_reason reason = refusal_reason::ip;
    bool operator==(const refused&) const = default;
};

/// The set in force no longer lets the tunnel's token hold a tunnel (revoked or unlisted): the
/// tunnel is to be closed and the request answered as for a name without a tunnel.
struct tunnel_revoked {
    bool operator==(const tunnel_revoked&) const = default;
};

using admission = std::variant<admitted, refused, tunnel_revoked>;

/// One tunnel's policy step, owned by the tunnel and used on its thread only; it must outlive
/// the admissions it runs. It reads the set in force at each request (a changed policy applies
/// to the next request of every visitor) and holds the tunnel's state: its rate bucket, one per
/// visitor address, and the basic-auth step's credential cache and failure counts.
class tunnel_guard {
public:
    using clock = std::function<clock_time()>;

    /// The guard of the tunnel of token `token`, named `name` (the basic-auth realm), under the
    /// sets of `source`; Argon2id runs on `checker`. Both outlive the guard.
    tunnel_guard(const policy_source& source, const token_digest& token, std::string name,
                 password_checker& checker, clock now = std::chrono::steady_clock::now);

    /// The checks in order: address rules (403), basic auth (401, or 429 to slow down), the
    /// announced body against max_body (413), open connections against max_connections (503),
    /// then the visitor's and the tunnel's rates (429; a refused request takes from neither).
    /// Completes at once unless a credential needs verifying. `facts` outlives the call.
    boost::asio::awaitable<admission> admit(const request_facts& facts);

    /// The tunnel's policy in the set in force, or null when that set refuses its token; for
    /// limits applied while a body arrives (max_body). Valid until the next call on the guard.
    const tenant_policy* policy();

private:
    // The checks after basic auth, which take no time; `strip` when basic auth is on.
    admission admit_limits(const tenant_policy& policy, const request_facts& facts,
                           clock_time now, bool strip);

    policy_view view_;
    const token_digest token_;
    const std::string name_;
    clock clock_;
    std::optional<std::uint64_t> generation_;  // of the set `policy_` was found in
    const tenant_policy* policy_ = nullptr;
    token_bucket tunnel_rate_;
    address_buckets visitor_rates_;
    basic_auth_step auth_;
};

}  // namespace vexor::server::tenants

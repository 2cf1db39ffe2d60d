// The policy step: address rules, basic auth, then the limits.
#include "server/tenants/tunnel_guard.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vexor::server::tenants {
namespace {

using verdict = auth_answer::verdict;

// Retry-After is written as a bare count of whole seconds, so `after` has to be rounded before it
// gets here.
refused retry_later(unsigned status, refusal_reason reason, std::chrono::seconds after) {
    return refused{status, {{"Retry-After", std::to_string(after.count())}}, reason};
}

}  // namespace

std::string_view reason_label(refusal_reason reason) {
    switch (reason) {
        case refusal_reason::ip: return "ip";
        case refusal_reason::auth: return "auth";
        case refusal_reason::body: return "body";
        case refusal_reason::rate: return "rate";
        case refusal_reason::connections: return "connections";
    }
    // Reached only by a value outside the enumeration; the switch has no default.
    return "unknown";
}

tunnel_guard::tunnel_guard(const policy_source& source, const token_digest& token,
                           std::string name, password_checker& checker, clock now)
    : view_(source), token_(token), name_(std::move(name)), clock_(std::move(now)),
      auth_(checker) {}

const tenant_policy* tunnel_guard::policy() {
    const policy_set& set = *view_.get();
    // An empty generation_ equals no number, so the first call looks the token up. Later calls
    // reuse the answer, a null one included, until a set with another generation is in force.
    if (generation_ != set.generation) {
        policy_ = set.policy_for(token_);
        generation_ = set.generation;
    }
    return policy_;
}

boost::asio::awaitable<admission> tunnel_guard::admit(const request_facts& facts) {
    const tenant_policy* policy = this->policy();
    if (!policy) co_return tunnel_revoked{};
    if (!policy->rules.admits(facts.visitor)) co_return refused{403, {}, refusal_reason::ip};
    const bool auth = !policy->basic_auth.empty();
    // Held while the check may wait: a reload meanwhile must not free the policy in use.
    std::shared_ptr<const policy_set> held;
    // A credential already remembered for this users_key and token skips the check, so that path
    // reaches the limits without suspending. A request with no Authorization value goes to the
    // check.
    if (auth && !(facts.authorization && auth_.remembered(policy->users_key, token_,
                                                          *facts.authorization))) {
        // Taken before the co_await and kept to the end of the coroutine, because `policy` points
        // into this set and is read again by admit_limits.
        held = view_.get();
        const auth_answer answer = co_await auth_.check(held, policy->basic_auth, token_,
                                                        facts.authorization, facts.visitor,
                                                        clock_());
        if (answer.outcome == verdict::unauthorized) {
            co_return refused{401,
                              {{"WWW-Authenticate", "Basic realm=\"" + name_ + "\""}},
                              refusal_reason::auth};
        }
        if (answer.outcome == verdict::slow_down) {
            co_return retry_later(429, refusal_reason::auth, answer.retry_after);
        }
    }
    // The clock is read afresh here, so time spent verifying a password counts towards refilling
    // the rate buckets.
    co_return admit_limits(*policy, facts, clock_(), auth);
}

// The first failing check decides the answer, and no token is taken until all of them have passed.
admission tunnel_guard::admit_limits(const tenant_policy& policy, const request_facts& facts,
                                     clock_time now, bool strip) {
    // A body of exactly max_body passes. One with no announced length also passes here, which
    // leaves its size to whoever reads it through policy().
    if (facts.body_length && *facts.body_length > policy.max_body) {
        return refused{413, {}, refusal_reason::body};
    }
    // Zero means no cap. The count leaves out this connection: with a cap of 2, one other lets
    // this in as the second, and two others refuse it.
    if (policy.max_connections != 0 && facts.other_connections >= policy.max_connections) {
        return retry_later(503, refusal_reason::connections, std::chrono::seconds(1));
    }
    // Both buckets are asked before either is charged, so a refusal by one costs nothing in the
    // other.
    const auto visitor_wait = visitor_rates_.wait(facts.visitor, policy.visitor_rate, now);
    const auto tunnel_wait = tunnel_rate_.wait(policy.tunnel_rate, now);
    if (visitor_wait || tunnel_wait) {
        // Waiting for the shorter time would only be refused again: 3 seconds for the visitor and
        // 1 for the tunnel answer 3.
        const auto longest = std::max(visitor_wait.value_or(std::chrono::seconds(0)),
                                      tunnel_wait.value_or(std::chrono::seconds(0)));
        return retry_later(429, refusal_reason::rate, longest);
    }
    // The results can be ignored: with the same limits and the same `now`, wait has just found a
    // token in both.
    visitor_rates_.take(facts.visitor, policy.visitor_rate, now);
    tunnel_rate_.take(policy.tunnel_rate, now);
    return admitted{strip};
}

}  // namespace vexor::server::tenants

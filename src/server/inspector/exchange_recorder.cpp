// The exchange recorder: everything accumulates in the recorder's own record, which goes to the
// ring whole when the exchange ends.
#include "server/inspector/exchange_recorder.hpp"

#include <cassert>
#include <utility>

namespace vexor::server::inspector {

// Collects one exchange in the private `record_` and hands the ring two versions: a bare one at
// the start, which yields the id, and the finished one when an ending runs. The ring pointer
// doubles as the state: it is kept only when the ring gave a non-zero id, and `finish` clears it,
// so later calls change nothing and the first ending wins. Destruction and move assignment supply
// `abandoned` when no ending came.
exchange_recorder::exchange_recorder(std::shared_ptr<tunnel_ring> ring,
                                     const exchange_start& start)
    : arrived_(start.arrived) {
    assert(ring && start.headers);
    auto head = std::make_shared<request_head>();
    head->visitor = start.visitor;
    head->method = start.method;
    head->target = start.target;
    head->headers = *start.headers;
    // Runs on the private copy, before the head is shared as const, so the in-flight record
    // already carries the masked value.
    if (start.credentials == basic_credentials::masked) {
        head->credentials_masked = mask_basic_credentials(head->headers);
    }
    record_.replay_of = start.replay_of;
    record_.started = start.started;
    record_.request = std::move(head);
    // The in-flight record shares the head and holds nothing else.
    auto in_flight = std::make_shared<exchange_record>(record_);
    record_.id = ring->add(std::move(in_flight));
    if (record_.id != 0) {
        ring_ = std::move(ring);
        id_ = record_.id;
    }
}

exchange_recorder& exchange_recorder::operator=(exchange_recorder&& other) noexcept {
    if (this != &other) {
        // The old record must end while `ring_` still points to its ring; overwritten first, it
        // would stay in flight there.
        if (recording()) abandoned("The exchange ended before its reply was written.");
        ring_ = std::move(other.ring_);
        id_ = std::exchange(other.id_, 0);
        arrived_ = other.arrived_;
        record_ = std::move(other.record_);
    }
    return *this;
}

exchange_recorder::~exchange_recorder() {
    if (recording()) abandoned("The exchange ended before its reply was written.");
}

void exchange_recorder::request_body(std::string_view part) {
    if (recording()) record_.request_body.append(part);
}

void exchange_recorder::forwarded(steady_time at) {
    if (recording()) record_.to_tunnel = since_arrival(at);
}

void exchange_recorder::reply(unsigned status, const protocol::header_list& headers,
                              steady_time at) {
    if (!recording()) return;
    record_.status = status;
    record_.response_headers = headers;
    record_.reply = since_arrival(at);
}

void exchange_recorder::reply_body(std::string_view part) {
    if (recording()) record_.response_body.append(part);
}

void exchange_recorder::answered(steady_time at) {
    if (!recording()) return;
    record_.written = since_arrival(at);
    finish(exchange_outcome::answered, at);
}

void exchange_recorder::own_reply(unsigned status, std::string_view reason, steady_time at) {
    if (!recording()) return;
    record_.status = status;
    record_.reason = reason;
    record_.written = since_arrival(at);
    finish(exchange_outcome::server_reply, at);
}

void exchange_recorder::abandoned(std::string_view reason, steady_time at) {
    if (!recording()) return;
    record_.reason = reason;
    finish(exchange_outcome::abandoned, at);
}

// Uses the ring unchecked, so callers test `recording()` first. The temporary from the exchange
// keeps the ring alive through `update`, while `id_` is left alone so that `id()` still answers
// after the end.
void exchange_recorder::finish(exchange_outcome outcome, steady_time at) {
    record_.outcome = outcome;
    record_.duration = since_arrival(at);
    // The ring takes the record whole: the bodies move, they are not copied again.
    std::exchange(ring_, nullptr)
        ->update(std::make_shared<const exchange_record>(std::move(record_)));
}

std::chrono::microseconds exchange_recorder::since_arrival(steady_time at) const {
    return std::chrono::duration_cast<std::chrono::microseconds>(at - arrived_);
}

}  // namespace vexor::server::inspector

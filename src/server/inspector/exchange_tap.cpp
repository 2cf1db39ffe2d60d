// The record step of a relayed HTTP exchange.
#include "server/inspector/exchange_tap.hpp"

#include "server/inspector/tunnel_watch.hpp"

#include <utility>

namespace vexor::server::inspector {
namespace {
// Counts an exchange in its tunnel's watch and passes the same events to a recorder. A null
// `watch_` makes every event call return at once, and each ending nulls it last, so only the first
// ending has an effect. The counters follow the watch and not the recorder, so they move even when
// the ring kept no record. Relaxed order is enough, as each update stands alone and publishes no
// other data.
constexpr auto relaxed = std::memory_order_relaxed;
}  // namespace

exchange_tap::exchange_tap(tunnel_watch* watch, const tapped_request& request) : watch_(watch) {
    if (!watch_) return;
    watch_->requests.fetch_add(1, relaxed);
    exchange_start start;
    start.visitor = request.visitor;
    start.method = request.method;
    start.target = request.target;
    start.headers = &request.fields;
    start.credentials = watch_->credentials;
    start.replay_of = request.replay_of;
    recorder_ = exchange_recorder(watch_->ring, start);
}

// Takes over the pending decrement with the watch; with both cleared in `other`, the gauge drops
// once for the exchange.
exchange_tap::exchange_tap(exchange_tap&& other) noexcept
    : watch_(std::exchange(other.watch_, nullptr)),
      in_flight_(std::exchange(other.in_flight_, false)),
      recorder_(std::move(other.recorder_)) {}

exchange_tap& exchange_tap::operator=(exchange_tap&& other) noexcept {
    if (this != &other) {
        if (watch_) abandoned("The exchange ended before its reply was written.");
        watch_ = std::exchange(other.watch_, nullptr);
        in_flight_ = std::exchange(other.in_flight_, false);
        recorder_ = std::move(other.recorder_);
    }
    return *this;
}

exchange_tap::~exchange_tap() {
    if (watch_) abandoned("The exchange ended before its reply was written.");
}

void exchange_tap::request_body(std::string_view body) {
    if (!watch_) return;
    watch_->bytes_in.fetch_add(body.size(), relaxed);
    recorder_.request_body(body);
}

void exchange_tap::forwarded() {
    // The flag pairs each increment with one decrement: two calls here and then two to `replied`
    // move the gauge by +1, then -1.
    if (!watch_ || in_flight_) return;
    in_flight_ = true;
    watch_->in_flight.fetch_add(1, relaxed);
    recorder_.forwarded();
}

void exchange_tap::replied() {
    if (!watch_ || !in_flight_) return;
    in_flight_ = false;
    watch_->in_flight.fetch_sub(1, relaxed);
}

void exchange_tap::reply(unsigned status, const protocol::header_list& headers,
                         std::string_view body) {
    if (!watch_) return;
    // Does nothing when the pipeline has already called `replied`.
    replied();
    watch_->bytes_out.fetch_add(body.size(), relaxed);
    recorder_.reply(status, headers);
    recorder_.reply_body(body);
}

void exchange_tap::answered() {
    if (!watch_) return;
    replied();
    recorder_.answered();
    watch_ = nullptr;
}

void exchange_tap::own_reply(unsigned status, std::string_view reason) {
    if (!watch_) return;
    replied();
    recorder_.own_reply(status, reason);
    watch_ = nullptr;
}

void exchange_tap::abandoned(std::string_view reason) {
    if (!watch_) return;
    replied();
    recorder_.abandoned(reason);
    watch_ = nullptr;
}

}  // namespace vexor::server::inspector

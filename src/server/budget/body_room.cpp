// Room for request bodies in the budgets.
#include "server/budget/body_room.hpp"

#include "common/byte_buffer.hpp"

#include <cassert>

namespace vexor::server {

// Takes room for a request body first from the address's share, if there is one, and then from the
// common budget, so a visitor over its share never joins the wait.
std::size_t announced_body_room(std::uint64_t length) {
    const auto bytes = static_cast<std::size_t>(length);
    // A body of 4096 bytes adds no read buffer, one of 4097 does.
    return byte_buffer::capacity_for(bytes) + (bytes > head_read_size ? body_read_size : 0);
}

boost::asio::awaitable<bool> body_room::reserve(std::size_t bytes,
                                                std::chrono::steady_clock::time_point deadline) {
    assert(room_.size() == 0 && budget_);
    if (shares_ && !shares_->try_cover(share_, address_, bytes)) co_return false;
    auto taken = co_await budget_->take(bytes, deadline);
    if (!taken) {
        // The share was charged before the wait, so a failed take must return it.
        share_.reset();
        co_return false;
    }
    room_ = std::move(*taken);
    co_return true;
}

bool body_room::cover(std::size_t bytes) {
    if (bytes <= room_.size()) return true;
    if (!budget_) return false;
    if (shares_ && !shares_->try_cover(share_, address_, bytes)) return false;
    return budget_->try_cover(room_, bytes);
}

void body_room::reset() {
    room_.reset();
    share_.reset();
}

}  // namespace vexor::server

// Placeholder until the session lands: returns at once.
#include "client/reconnect.hpp"

namespace vexor {

std::chrono::seconds next_reconnect_delay(std::chrono::seconds delay) { return delay; }

boost::asio::awaitable<void> run_with_reconnect(boost::asio::any_io_executor, std::string,
                                                std::uint16_t, std::string) {
    co_return;
}

}  // namespace vexor

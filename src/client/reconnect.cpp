// The reconnect supervisor: retries sessions that could not be established, with a doubling delay.
#include "client/reconnect.hpp"

#include "common/asio_aliases.hpp"
#include "common/console.hpp"
#include "client/session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace vexor::client {

namespace {
constexpr std::chrono::seconds max_reconnect_delay{60};
}  // namespace

std::chrono::seconds next_reconnect_delay(std::chrono::seconds delay) {
    // The cap is applied after doubling, so 32 gives 64 and then 60, and 60 stays at 60.
    return std::min(delay * 2, max_reconnect_delay);
}

boost::asio::awaitable<void> run_with_reconnect(boost::asio::any_io_executor session_executor,
                                                std::string server_url, std::uint16_t local_port,
                                                std::string token) {
    // The timer runs on this coroutine's own executor, which need not be `session_executor`.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    std::chrono::seconds delay{1};
    for (;;) {
        // Declared outside the try because a handler cannot contain co_await: both kinds of
        // failure leave their text here, and the wait happens after the catch.
        std::string failure;
        try {
            // The URL and token are passed as copies, not moved, since a later attempt needs them
            // again.
            auto result = co_await run_tunnel(session_executor, server_url, local_port, token);
            // Success means a session was established and has since ended, so there is no
            // reconnect and `delay` never needs resetting.
            if (result) co_return;
            failure = result.error().message();
        } catch (const std::exception& e) {
            // A library that throws while connecting (e.g. TLS setup) fails this attempt only.
            failure = e.what();
        }
        print_err("Connection error: " + failure);
        print_err("Reconnecting in " + std::to_string(delay.count()) + " seconds...");
        timer.expires_after(delay);
        co_await timer.async_wait(use_tuple);
        // Doubled only after the wait, so the first retry comes after 1 second.
        delay = next_reconnect_delay(delay);
    }
}

}  // namespace vexor::client

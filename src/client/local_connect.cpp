// Connecting to the local application: the resolver's answer for "localhost", completed by the
// loopback addresses it left out, tried in turn.
#include "client/local_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

// GCC 12 inlines Asio's coroutine frame allocation (aligned_alloc) into these coroutines and then
// takes the frame's matching operator delete for a mismatch: a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <string>
#include <utility>

namespace vexor {

namespace asio = boost::asio;
using asio::ip::tcp;

std::vector<tcp::endpoint> local_endpoints(const std::vector<tcp::endpoint>& resolved,
                                           std::uint16_t port) {
    // Hosts files often list only one of the loopback addresses for "localhost", yet the name
    // always means this machine's loopback interface, where the application may listen on
    // either address.
    std::vector<tcp::endpoint> endpoints = resolved;
    for (const auto& loopback : {asio::ip::address(asio::ip::address_v6::loopback()),
                                 asio::ip::address(asio::ip::address_v4::loopback())}) {
        const tcp::endpoint endpoint(loopback, port);
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
            endpoints.push_back(endpoint);
        }
    }
    return endpoints;
}

asio::awaitable<boost::system::result<tcp::socket>> connect_local(asio::any_io_executor executor,
                                                                  std::uint16_t port) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    tcp::resolver resolver(executor);
    // Without address_configured: loopback addresses count even when no other address of that
    // family is configured on the machine.
    auto [resolve_error, resolved] = co_await resolver.async_resolve(
        "localhost", std::to_string(port), tcp::resolver::numeric_service, use_tuple);
    (void)resolve_error;  // the loopback addresses are still there to try
    std::vector<tcp::endpoint> answer;
    for (const auto& entry : resolved) answer.push_back(entry.endpoint());

    tcp::socket socket(executor);
    auto [connect_error, endpoint] =
        co_await asio::async_connect(socket, local_endpoints(answer, port), use_tuple);
    if (connect_error) co_return connect_error;
    // Each write carries a whole request, or a whole WebSocket frame (or a large piece of a long
    // one): there are no small writes for Nagle's algorithm to merge; it would only hold back the
    // last segment of a write until the previous one is acknowledged.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
}

}  // namespace vexor

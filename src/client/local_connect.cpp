// Connecting to the local application: the resolver's answer for "localhost", completed by the
// loopback addresses it left out, looked up once and tried in turn by every connection.
#include "client/local_connect.hpp"

#include "common/asio_aliases.hpp"

#include <boost/asio/co_spawn.hpp>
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

namespace vexor::client {

using asio::ip::tcp;

std::vector<tcp::endpoint> local_endpoints(const std::vector<tcp::endpoint>& resolved,
                                           std::uint16_t port) {
    // Hosts files often list only one of the loopback addresses for "localhost", yet the name
    // always means this machine's loopback interface, where the application may listen on
    // either address.
    std::vector<tcp::endpoint> endpoints;
    endpoints.reserve(resolved.size() + 2);
    endpoints.assign(resolved.begin(), resolved.end());
    for (const auto& loopback : {asio::ip::address(asio::ip::address_v6::loopback()),
                                 asio::ip::address(asio::ip::address_v4::loopback())}) {
        const tcp::endpoint endpoint(loopback, port);
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
            endpoints.push_back(endpoint);
        }
    }
    return endpoints;
}

asio::awaitable<std::vector<tcp::endpoint>> resolve_localhost(asio::any_io_executor executor,
                                                              std::uint16_t port) {
    tcp::resolver resolver(executor);
    // Without address_configured: loopback addresses count even when no other address of that
    // family is configured on the machine.
    auto [resolve_error, resolved] = co_await resolver.async_resolve(
        "localhost", std::to_string(port), tcp::resolver::numeric_service, use_tuple);
    (void)resolve_error;  // the loopback addresses are still there to try
    std::vector<tcp::endpoint> answer;
    answer.reserve(resolved.size());
    for (const auto& entry : resolved) answer.push_back(entry.endpoint());
    co_return answer;
}

local_app::local_app(asio::any_io_executor executor, std::uint16_t port, resolver resolve)
    : executor_(std::move(executor)),
      port_(port),
      resolve_(std::move(resolve)),
      looked_up_(executor_, asio::steady_timer::time_point::max()) {}

asio::awaitable<void> local_app::resolve() {
    while (!resolved_) {
        if (looking_up_) {
            // Another connection is looking the name up: share its answer rather than ask again.
            co_await looked_up_.async_wait(use_tuple);
            continue;
        }
        looking_up_ = true;
        std::vector<tcp::endpoint> answer;
        try {
            answer = co_await resolve_(executor_, port_);
        } catch (...) {
            // The waiters must not wait for an answer that will never come: one of them asks.
            looking_up_ = false;
            looked_up_.cancel();
            throw;
        }
        endpoints_ = local_endpoints(answer, port_);
        resolved_ = true;
        looking_up_ = false;
        looked_up_.cancel();
    }
}

namespace {

// A socket on `executor` connected to the first of `endpoints` that accepts, Nagle's algorithm
// off; the last connection error when none does.
template <class Socket>
asio::awaitable<boost::system::result<Socket>, typename Socket::executor_type> connect_first(
    typename Socket::executor_type executor, const std::vector<tcp::endpoint>& endpoints) {
    Socket socket(executor);
    // By iterators: the range form would copy the list for every connection. The list does not
    // change once resolved.
    constexpr auto token = asio::as_tuple(asio::use_awaitable_t<typename Socket::executor_type>{});
    auto [connect_error, endpoint] =
        co_await asio::async_connect(socket, endpoints.begin(), endpoints.end(), token);
    if (connect_error) co_return connect_error;
    // Each write carries a whole request, or a whole WebSocket frame (or a large piece of a long
    // one): there are no small writes for Nagle's algorithm to merge; it would only hold back the
    // last segment of a write until the previous one is acknowledged.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
}

}  // namespace

asio::awaitable<boost::system::result<tcp::socket>> local_app::connect() {
    co_await resolve();
    co_return co_await connect_first<tcp::socket>(executor_, endpoints_);
}

local_awaitable<boost::system::result<local_socket>> local_app::connect_local() {
    // The name is looked up once per session: this hop to the lookup's executor type is taken
    // by the first connection only.
    if (!resolved_) {
        co_await asio::co_spawn(executor_, resolve(), asio::use_awaitable_t<local_executor>{});
    }
    co_return co_await connect_first<local_socket>(as_local(executor_), endpoints_);
}

}  // namespace vexor::client

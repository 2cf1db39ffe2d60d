// The public port: accepting connections and handing each to a visitor task of its own.
#pragma once

#include "common/runtime.hpp"
#include "server/server_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace vexor::server {

/// Accepts connections on `acceptor` until it is closed. Each connection runs on the next of the
/// `workers` in turn; with TLS configured, its handshake must finish within the head time-out.
/// With `from_nodes`, the acceptor is the internal listener: plain HTTP from other nodes.
boost::asio::awaitable<void> accept_connections(
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::shared_ptr<server_state> state,
    worker_set workers, bool from_nodes = false);

}  // namespace vexor::server

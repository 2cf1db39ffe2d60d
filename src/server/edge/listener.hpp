// The public port: accepting connections and handing each to a visitor task of its own.
#pragma once

#include "common/runtime.hpp"
#include "server/edge/server_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace vexor::server {

/// Whose connections a listener takes.
enum class listener_kind {
    visitors,  // the public port: visitors and tunnel clients, over TLS when configured
    nodes,     // the internal listener: plain HTTP from the other nodes of a cluster
};

/// Accepts connections on `acceptor` until it is closed. Each connection runs on the next of the
/// `workers` in turn; with TLS configured, a visitor's handshake must finish within the head
/// time-out.
boost::asio::awaitable<void> accept_connections(
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::shared_ptr<server_state> state,
    worker_set workers, listener_kind kind = listener_kind::visitors);

}  // namespace vexor::server

// A visitor's WebSocket that another node holds: once that node accepted the upgrade, the two
// connections are joined byte for byte.
#pragma once

#include "common/any_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>

namespace vexor::server {

/// Copies bytes both ways between `visitor` and `node`, beginning with what was read from each
/// and not yet passed on, until either ends; the end of either copy closes both connections.
/// Runs on the node connection's executor, which is the visitor's.
boost::asio::awaitable<void> splice_with_node(std::unique_ptr<byte_stream> visitor,
                                              boost::beast::tcp_stream node,
                                              boost::beast::flat_buffer from_visitor,
                                              boost::beast::flat_buffer from_node);

}  // namespace vexor::server

// Reusing a kept-alive HTTP/1.1 connection safely, for the client's connections to the local
// application and a node's to other nodes: which idle connections can carry a request, and when a
// request that failed on one may go again on a fresh connection.
#pragma once

#include "common/asio_aliases.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <string_view>

namespace vexor {

/// True for the methods RFC 9110 calls idempotent (exactly, in upper case): sending one twice
/// has the effect of sending it once.
bool is_idempotent(std::string_view method);

/// True when a request that failed on a kept-alive connection may be sent again on a fresh one:
/// nothing of it was written, or (for an idempotent method) the connection ended before any byte
/// of the reply arrived. `written` is the number of request bytes written before the failure.
bool may_send_again(std::string_view method, std::size_t written, bool reply_started);

/// True for the errors by which a peer that closed an idle kept-alive connection shows itself.
bool is_connection_gone(const error_code& ec);

/// True while the idle kept-alive connection on `descriptor` can carry a request: its peer has
/// neither closed it nor sent anything no request asked for. Never blocks.
bool idle_descriptor_usable(asio::ip::tcp::socket::native_handle_type descriptor);

/// The same of a TCP socket, whatever its executor.
template <class Executor>
bool idle_connection_usable(asio::basic_stream_socket<asio::ip::tcp, Executor>& socket) {
    return idle_descriptor_usable(socket.native_handle());
}

}  // namespace vexor

// The rules of reusing kept-alive connections.
#include "common/connection_reuse.hpp"

#include <boost/beast/http/error.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace vexor {

bool is_idempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
           method == "PUT" || method == "DELETE";
}

bool may_send_again(std::string_view method, std::size_t written, bool reply_started) {
    if (written == 0) return true;
    // Once the request went out, the peer may have acted on it before closing; only a request
    // that may be repeated without harm is sent again, and only if no reply had begun.
    return !reply_started && is_idempotent(method);
}

bool is_connection_gone(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted;
}

bool idle_descriptor_usable(asio::ip::tcp::socket::native_handle_type descriptor) {
    char byte;
    const auto n = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace vexor

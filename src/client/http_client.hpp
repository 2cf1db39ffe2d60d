// The session's HTTP/1.1 client for the local application: one pool of keep-alive connections
// shared by every request task of a session, all on the session's thread.
#pragma once

#include "common/byte_buffer.hpp"
#include "common/local_executor.hpp"
#include "protocol/limits.hpp"
#include "protocol/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vexor::client {

/// An HTTP/1.1 request for the local application: its header lines in the order they go out
/// (a name may occur several times, nothing is merged) and its body held whole.
struct http_request {
    std::string method;             // an HTTP token, sent exactly as given
    std::string target;             // origin form: path and query
    protocol::header_list fields;   // one header line per pair, in this order
    body_bytes body;
};

/// What precedes the body on the wire: "METHOD target HTTP/1.1", one "name: value" line per
/// field in order, and the empty line, each ended by CRLF. The fields are written as they are:
/// the caller has checked their names and values.
std::string request_head(const http_request& request);

/// A complete reply from the local application.
struct http_reply {
    std::uint16_t status = 0;
    protocol::header_list fields;  // as received, in order; trailers are not included
    byte_buffer body;              // de-chunked, not content-decoded
};

/// A pooled connection is not reused after being idle longer than this.
inline constexpr std::chrono::seconds max_idle_time{90};

/// Largest reply header the client accepts; reply bodies have no size limit.
inline constexpr std::uint32_t max_reply_header_size = protocol::max_reply_head;

/// Makes `request` ready for the wire to localhost:`port`: Host appended when absent (names in
/// any letter case count), the body framed by its own length (every Content-Length and
/// Transfer-Encoding removed, one Content-Length appended when there is a body to announce).
void prepare_for_sending(http_request& request, std::uint16_t port);

class local_app;

/// A cheap, copyable handle; copies share one connection pool. No time-outs of any kind. Used
/// only from the thread of its application's executor (an io_context's).
class http_client {
public:
    /// A client of `app`, whose executor its connections run on.
    explicit http_client(std::shared_ptr<local_app> app);

    /// Sends `request` to the application (adding Host when absent) over a pooled or new
    /// connection and reads the whole reply. Redirects are not followed; the connection goes back
    /// to the pool only after a complete reply that allows keep-alive.
    local_awaitable<boost::system::result<http_reply>> send(http_request& request) const;

private:
    struct pool;
    std::shared_ptr<pool> pool_;
};

}  // namespace vexor::client

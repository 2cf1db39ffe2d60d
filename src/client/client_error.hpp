// Errors of the client's own making (as opposed to those of the network, TLS or WebSocket layers).
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vexor::client {

enum class client_error {
    invalid_url = 1,     // the tunnel URL does not parse as an absolute URL
    no_host,             // the tunnel URL names no host
    invalid_port,        // the port is not a number from 0 to 65535
    unsupported_scheme,  // neither "ws" nor "wss"
    no_address,          // name resolution returned no address
    session_closed,      // the tunnel connection ended before the hello could be queued
};

/// The category of client errors.
const boost::system::error_category& client_category() noexcept;

/// Wraps `e` as an error_code of the client category.
boost::system::error_code make_error_code(client_error e) noexcept;

}  // namespace vexor::client

template <>
struct boost::system::is_error_code_enum<vexor::client::client_error> : std::true_type {};

// The short names the asynchronous code of both programs is written with, declared once: Asio,
// Beast with its HTTP and WebSocket parts, and the completion token that returns errors as values.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

// Declared here so that the aliases below need none of Beast's headers.
namespace boost::beast::http {}
namespace boost::beast::websocket {}

// g++ 12 miscompiles two kinds of value written inside a co_await expression: a braced list, whose
// array does not survive the suspension, and an aggregate temporary (a lambda among them), which
// it destroys twice. Such a value is built in a statement of its own before the co_await; the
// places that do so say "built before the co_await".

namespace vexor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using error_code = boost::system::error_code;

/// The completion token of awaited operations whose failure is a normal outcome: the error comes
/// back as the first element of a tuple instead of being thrown.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace vexor

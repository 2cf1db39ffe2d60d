// The rules that shape a relayed HTTP request and its reply: which methods, header fields and
// paths may go to the local application, and which reply headers come back.
#pragma once

#include "common/http_text.hpp"
#include "protocol/message.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace vexor::client {

/// Why a relayed request cannot be sent to the local application.
enum class request_error {
    invalid_method = 1,  // empty, or a byte that is not an HTTP token character
    path_outside_origin,  // the path neither empty nor starting with "/" or "?"
    invalid_url,          // the formed URL is not a valid absolute URI
    response_undeliverable,  // the session is over: nobody takes the response any more
};

/// The category of request_error.
const boost::system::error_category& request_category() noexcept;

/// Wraps `e` as an error_code of the request category.
boost::system::error_code make_error_code(request_error e) noexcept;

/// True when `name`, in any letter case, is one of the eight hop-by-hop request fields.
bool is_hop_by_hop(std::string_view name) noexcept;

/// True when a request field value holds only tab, 0x20-0x7E and 0x80-0xFF.
bool is_sendable_value(std::string_view value) noexcept;

/// True when a reply field value holds only tab and 0x20-0x7E.
bool is_relayable_value(std::string_view value) noexcept;

/// The relayed request fields that go to the local application, in order, names in lower case:
/// hop-by-hop fields and fields with an invalid name or value are left out.
protocol::header_list forwarded_request_headers(protocol::header_list headers);

/// The reply's fields for the ProxyResponse: names in lower case, grouped by name in order of
/// first appearance, each name's values in arrival order, values with bytes outside tab and
/// 0x20-0x7E left out. The strings are moved from `arrived`, not copied.
protocol::header_list relayed_response_headers(protocol::header_list arrived);

/// The request target that "http://localhost:<port>" + `path` denotes ("/" for an empty path),
/// or an error when the path could leave that origin or the URL is not a valid absolute URI.
boost::system::result<std::string> local_target(std::uint16_t port, std::string_view path);

/// The Host value for the local application: "localhost:<port>", or "localhost" for port 80.
std::string local_host(std::uint16_t port);

}  // namespace vexor::client

template <>
struct boost::system::is_error_code_enum<vexor::client::request_error> : std::true_type {};

// The visitor's address behind trusted proxies, from the X-Forwarded-For fields they add.
#pragma once

#include "server/tenants/address_range.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <span>
#include <string_view>

namespace vexor::server::tenants {

/// One X-Forwarded-For element: an IPv4 or IPv6 address, optionally "[IPv6]" or with a ":port"
/// after an IPv4 or a bracketed IPv6 address, with spaces or tabs around it; nothing for
/// anything else.
std::optional<boost::asio::ip::address> parse_forwarded_element(std::string_view element);

/// Who sent a request that arrived from `peer`. A peer outside `trusted` is the visitor itself.
/// Otherwise the addresses of the X-Forwarded-For `fields` (their values, in the order the
/// request holds them; their elements separated by commas) are walked from the last one back:
/// the first that is not in `trusted` is the visitor, and if all are, the first one of all. Empty
/// elements are skipped; one that is not an address stops the walk: nothing to its left can be
/// believed, and the trusted hop after it is the visitor. Linear in the fields' size.
boost::asio::ip::address forwarded_visitor(const boost::asio::ip::address& peer,
                                           const address_ranges& trusted,
                                           std::span<const std::string_view> fields);

}  // namespace vexor::server::tenants

// The `status` and `logout` commands: show or discard the stored configuration.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace vexor::client {

/// The first `count` characters (code points) of UTF-8 `text`, all of it when shorter.
std::string_view first_characters(std::string_view text, std::size_t count);

/// Prints the stored token's first characters, the server URL and "Status: ...", or "No active
/// session found."; fails only when there is no home directory.
boost::system::result<void> run_status();

/// Removes the configuration file (not its directory); fails with the removal's error.
boost::system::result<void> run_logout();

}  // namespace vexor::client

// Secrets the server reads from files of their own: the cluster's, the operator's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexor::server {

/// The first line of the file at `path`, without its line end and trailing spaces; nothing,
/// after a printed line naming `what` ("cluster secret") and the path, when it cannot be read or
/// is empty. The secret itself is never printed.
std::optional<std::string> read_secret_file(const std::string& path, std::string_view what);

}  // namespace vexor::server

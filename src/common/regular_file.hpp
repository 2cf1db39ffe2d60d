// Reading small files that outside parties may replace with something else.
#pragma once

#include <boost/system/result.hpp>

#include <string>

namespace vexor {

/// The whole content of the regular file at `path`. Anything else in its place (a directory, a
/// FIFO, a device) fails with EINVAL at once, without blocking.
boost::system::result<std::string> read_regular_file(const std::string& path);

}  // namespace vexor

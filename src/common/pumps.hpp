// Two pumps that move one connection's traffic, one each way: they run side by side, and the
// first of them to end ends the other.
#pragma once

#include "common/asio_aliases.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace vexor {

/// One pump: its work, and the start of the line printed when an exception escapes it.
struct pump {
    asio::awaitable<void> work;
    std::string failure;
};

/// Runs `first` and `second` side by side on `executor` (the caller's thread, whose state they
/// share) and completes once both have ended. When the first of them ends, `end_other` runs,
/// once: it must see to it that the other one ends too. An exception escaping a pump ends that
/// pump with one printed line.
asio::awaitable<void> run_pumps(asio::any_io_executor executor, pump first, pump second,
                                std::function<void()> end_other);

}  // namespace vexor

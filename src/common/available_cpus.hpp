// How many CPUs this process may run on: its affinity mask, capped by its cgroup's CPU quota.
#pragma once

#include <string_view>

namespace vexor {

/// `cpus` capped by a cgroup v2 `cpu.max` text ("<quota> <period>" in microseconds, or "max
/// <period>" for no quota): the quota's share of the period rounded up, and at least 1. A text
/// that is neither (empty, garbled, a zero period) leaves `cpus` as it is.
unsigned cpus_within_quota(unsigned cpus, std::string_view cpu_max);

/// The CPUs this process may use: those of its affinity mask (sched_getaffinity), capped by the
/// `cpu.max` quota of its cgroup v2 and of every cgroup above it. At least 1.
unsigned available_cpus();

}  // namespace vexor

// The affinity mask from the kernel, the quota from the cgroup v2 files of this process's cgroup
// and the ones above it (a container's limit is often set on a parent).
#include "common/available_cpus.hpp"

#include "common/regular_file.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace vexor {
namespace {

std::optional<std::uint64_t> parse_whole(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

unsigned affinity_cpus() {
    // The mask's size is not known up front: a set too small for the kernel's fails with EINVAL.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const bool known = ::sched_getaffinity(0, size, set) == 0;
        const int error = errno;
        const int count = known ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (known) return static_cast<unsigned>(std::max(count, 1));
        if (error != EINVAL) break;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Line by line, without the line ends.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        visit(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// The i-th field of a line of space-separated fields, or an empty view.
std::string_view field(std::string_view line, std::size_t i) {
    for (; i > 0; --i) {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return {};
        line.remove_prefix(space + 1);
    }
    return line.substr(0, line.find(' '));
}

// Where this process's cgroup v2 lies in the mounted hierarchy, and that hierarchy's mount point:
// the cgroups from the one to the other are this process's and the ones above it.
struct cgroup_place {
    std::string own;
    std::string top;
};

std::optional<cgroup_place> own_cgroup() {
    const auto cgroups = read_regular_file("/proc/self/cgroup");
    const auto mounts = read_regular_file("/proc/self/mountinfo");
    if (!cgroups || !mounts) return std::nullopt;
    std::optional<std::string> path;
    for_each_line(*cgroups, [&](std::string_view line) {
        if (line.starts_with("0::")) path = std::string(line.substr(3));
    });
    // mountinfo: id, parent, device, root, mount point, options, optional fields, "-", type.
    std::optional<cgroup_place> place;
    for_each_line(*mounts, [&](std::string_view line) {
        const std::size_t dash = line.find(" - ");
        if (place || !path || dash == std::string_view::npos ||
            field(line.substr(dash + 3), 0) != "cgroup2") {
            return;
        }
        std::string_view root = field(line, 3);
        std::string_view relative = *path;
        if (root != "/") {
            if (!relative.starts_with(root)) return;
            relative.remove_prefix(root.size());
        }
        const std::string top(field(line, 4));
        place = cgroup_place{top + (relative == "/" ? "" : std::string(relative)), top};
    });
    return place;
}

}  // namespace

unsigned cpus_within_quota(unsigned cpus, std::string_view cpu_max) {
    while (cpu_max.ends_with('\n')) cpu_max.remove_suffix(1);
    const std::size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos) return cpus;
    // "max" as the quota does not parse, and means no limit.
    const auto quota = parse_whole(cpu_max.substr(0, space));
    const auto period = parse_whole(cpu_max.substr(space + 1));
    if (!quota || !period || *period == 0) return cpus;
    const std::uint64_t share = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    return static_cast<unsigned>(std::clamp<std::uint64_t>(share, 1, std::max(cpus, 1u)));
}

unsigned available_cpus() {
    unsigned cpus = affinity_cpus();
    const auto place = own_cgroup();
    if (!place) return cpus;
    for (std::string dir = place->own;;) {
        if (const auto text = read_regular_file(dir + "/cpu.max")) {
            cpus = cpus_within_quota(cpus, *text);
        }
        if (dir.size() <= place->top.size()) break;
        dir.erase(std::max(dir.rfind('/'), place->top.size()));
    }
    return cpus;
}

}  // namespace vexor

// The CPU count from an affinity mask's size and a cgroup's cpu.max text.
#include "common/available_cpus.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <string_view>

namespace vexor {
namespace {

TEST(AvailableCpus, MaskCappedByQuota) {
    struct case_ {
        unsigned mask;
        std::string_view cpu_max;
        unsigned expected;
    };
    for (const case_& c : {
             case_{15, "max 100000\n", 15},        // no quota
             case_{15, "200000 100000\n", 2},      // two CPUs' worth
             case_{15, "150000 100000\n", 2},      // one and a half: rounded up
             case_{15, "50000 100000\n", 1},       // half of one: still one thread
             case_{15, "1000 100000", 1},          // the smallest quota cgroups take
             case_{15, "400000 50000\n", 8},       // another period
             case_{2, "800000 100000\n", 2},       // the mask is the smaller
             case_{1, "max 100000\n", 1},
             case_{4, "", 4},                      // no file, or nothing in it
             case_{4, "max\n", 4},                 // garbled: ignored
             case_{4, "200000\n", 4},
             case_{4, "200000 0\n", 4},
             case_{4, "-100000 100000\n", 4},
             case_{4, "2e5 100000\n", 4},
             case_{4, "200000 100000 7\n", 4},
             case_{4, "18446744073709551615 1\n", 4},  // the largest quota does not overflow
         }) {
        EXPECT_EQ(cpus_within_quota(c.mask, c.cpu_max), c.expected)
            << c.mask << " CPUs, cpu.max \"" << c.cpu_max << "\"";
    }
}

// The mask is the calling thread's: narrowed to one CPU, that is all there is.
TEST(AvailableCpus, FollowsTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned narrowed = available_cpus();
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(narrowed, 1u);
    EXPECT_GE(available_cpus(), 1u);
    EXPECT_LE(available_cpus(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

}  // namespace
}  // namespace vexor

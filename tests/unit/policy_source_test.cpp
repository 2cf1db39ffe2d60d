// Publishing policy sets: views see a new set at their next look, from any thread.
#include "server/tenants/policy_source.hpp"

#include "server/tenants/policy_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vexor::server::tenants {
namespace {

// std::get throws when read_policy returns another alternative, so a mistyped policy text fails
// the test at once instead of publishing a null set.
std::shared_ptr<const policy_set> read(const std::string& text) {
    return std::get<std::shared_ptr<const policy_set>>(read_policy(text, {1u << 20, 20}));
}

TEST(PolicySource, AViewSeesEachPublishedSetAndAHeldOneLivesOn) {
    policy_source source(read("[defaults]\nopen = false\n"));
    policy_view view(source);
    EXPECT_FALSE(view.get()->open);
    // Copying the pointer shares ownership, so this set outlives its replacement by the publish
    // below.
    const std::shared_ptr<const policy_set> held = view.get();

    source.publish(read("[defaults]\nopen = true\n"));
    EXPECT_EQ(source.generation(), source.current()->generation);
    EXPECT_TRUE(view.get()->open);
    EXPECT_EQ(view.get(), source.current());
    EXPECT_FALSE(held->open);  // still whole for whoever kept it
}

TEST(PolicySource, ReadersOnOtherThreadsWhilePublishing) {
    policy_source source(read("[defaults]\nmax_connections = 0\n"));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        policy_view view(source);
        std::uint32_t last = 0;
        while (!done.load()) {
            const std::uint32_t seen = view.get()->defaults.max_connections;
            // Published values climb from 0 to 50, so a drop would mean the view went back to an
            // older set. Repeats and gaps are fine, since the reader may look at any pace.
            ASSERT_GE(seen, last);  // sets come in the order published
            last = seen;
        }
    });
    for (int i = 1; i <= 50; ++i) {
        source.publish(read("[defaults]\nmax_connections = " + std::to_string(i) + "\n"));
    }
    // Joining before source and done leave scope matters, as the reader holds both by reference.
    done = true;
    reader.join();
    EXPECT_EQ(policy_view(source).get()->defaults.max_connections, 50u);
}

}  // namespace
}  // namespace vexor::server::tenants

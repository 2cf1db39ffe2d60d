// The addresses tried for localhost: the resolver's answer first, the missing loopback after.
#include "client/local_connect.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using boost::asio::ip::tcp;

TEST(LocalEndpoints, ResolverOrderFirstThenTheLoopbackAddressesItLeftOut) {
    const auto v4 = boost::asio::ip::make_address("127.0.0.1");
    const auto v6 = boost::asio::ip::make_address("::1");
    const auto other = boost::asio::ip::make_address("127.0.1.1");
    struct row {
        const char* name;
        std::vector<tcp::endpoint> resolved;
        std::vector<tcp::endpoint> expected;
    };
    const std::vector<row> rows = {
        {"hosts file with 127.0.0.1 only", {{v4, 3000}}, {{v4, 3000}, {v6, 3000}}},
        {"hosts file with ::1 only", {{v6, 3000}}, {{v6, 3000}, {v4, 3000}}},
        {"both, IPv4 first", {{v4, 3000}, {v6, 3000}}, {{v4, 3000}, {v6, 3000}}},
        {"failed lookup", {}, {{v6, 3000}, {v4, 3000}}},
        {"another address kept in its place",
         {{other, 3000}, {v4, 3000}},
         {{other, 3000}, {v4, 3000}, {v6, 3000}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(vexor::local_endpoints(r.resolved, 3000), r.expected);
    }
}

}  // namespace

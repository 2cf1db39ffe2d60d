// Routing by Host and by the server's own paths.
#include "server/host_routing.hpp"

#include <gtest/gtest.h>

namespace vexor::server {
namespace {

TEST(HostRouting, OneLabelBeforeTheDomainIsATunnel) {
    const std::tuple<std::string_view, std::string_view, host_route> cases[] = {
        {"abc.localhost", "localhost", tunnel_host{"abc"}},
        {"abc.localhost:8080", "localhost", tunnel_host{"abc"}},
        {"ABC.LocalHost:8080", "localhost", tunnel_host{"abc"}},
        {"abc.localhost.", "localhost", tunnel_host{"abc"}},
        {"a-1.t.example.com", "t.example.com", tunnel_host{"a-1"}},
        {"localhost:8080", "localhost", own_host{}},      // the bare domain
        {"localhost", "localhost", own_host{}},
        {"127.0.0.1:8080", "localhost", own_host{}},      // an address
        {"[::1]:8080", "localhost", own_host{}},
        {"example.org", "localhost", own_host{}},         // another name
        {"x.abc.localhost", "localhost", own_host{}},     // two labels
        {".localhost", "localhost", own_host{}},
        {"abclocalhost", "localhost", own_host{}},
        {"-abc.localhost", "localhost", own_host{}},
        {"a_b.localhost", "localhost", own_host{}},
        {"", "localhost", own_host{}},
    };
    for (const auto& [host, domain, expected] : cases) {
        EXPECT_EQ(route_host(host, domain), expected) << host;
    }
}

TEST(HostRouting, OwnPaths) {
    const std::tuple<std::string_view, own_path> cases[] = {
        {"/ws", own_path::tunnel_endpoint},
        {"/ws?x=1", own_path::tunnel_endpoint},
        {"/healthz", own_path::health},
        {"/", own_path::index},
        {"/?utm=1", own_path::index},
        {"//ws", own_path::not_found},
        {"/ws/", own_path::not_found},
        {"/favicon.ico", own_path::not_found},
    };
    for (const auto& [target, expected] : cases) {
        EXPECT_EQ(route_own_path(target), expected) << target;
    }
}

}  // namespace
}  // namespace vexor::server

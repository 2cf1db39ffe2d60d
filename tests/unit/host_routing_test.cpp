// Routing by Host and by the server's own paths.
#include "server/edge/host_routing.hpp"

#include <gtest/gtest.h>

namespace vexor::server {
namespace {

TEST(HostRouting, OneLabelBeforeTheDomainIsATunnel) {
    // Rows are the Host value, the served domain and the expected route. For "ABC.LocalHost:8080"
    // the port is dropped, the domain matches in any case and the label comes out in lower case as
    // "abc"; one trailing dot is ignored too. Whatever is not exactly one valid label before the
    // domain, even an empty value, falls back to own_host and is no error at this level.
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

TEST(HostRouting, AnAuthorityIsAHostAndPerhapsAPort) {
    // nullopt means the text is refused, while an empty string in the parts means accepted but
    // absent: "abc.localhost" and "abc.localhost:" both give an empty port. Port 65535 passes and
    // 65536 does not. Brackets stay in the host of an IPv6 address, and a valid escape such as %2D
    // is kept undecoded, while %zz is refused. Empty text is a valid empty host, which agrees with
    // the empty Host field that routes to own_host in the next test.
    const std::tuple<std::string_view, std::optional<authority_parts>> cases[] = {
        {"abc.localhost", authority_parts{"abc.localhost", ""}},
        {"abc.localhost:8080", authority_parts{"abc.localhost", "8080"}},
        {"abc.localhost:", authority_parts{"abc.localhost", ""}},
        {"127.0.0.1:65535", authority_parts{"127.0.0.1", "65535"}},
        {"[::1]:80", authority_parts{"[::1]", "80"}},
        {"[::1]", authority_parts{"[::1]", ""}},
        {"a%2Db.localhost", authority_parts{"a%2Db.localhost", ""}},
        {"", authority_parts{"", ""}},
        {"abc.localhost:abc", std::nullopt},
        {"abc.localhost:99999999999", std::nullopt},
        {"abc.localhost:65536", std::nullopt},
        {"abc.localhost:80@other.localhost", std::nullopt},
        {"abc.localhost:80:81", std::nullopt},
        {"user@abc.localhost", std::nullopt},
        {"a b.localhost", std::nullopt},
        {"abc.localhost/x", std::nullopt},
        {"a%zz.localhost", std::nullopt},
        {"[::1", std::nullopt},
        {"[]", std::nullopt},
        {"[::1]x", std::nullopt},
        {"[zz]", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(split_authority(text), expected) << text;
    }
}

TEST(HostRouting, OneValidHostOrTheTargetsOwnAuthorityRoutes) {
    using protocol::header_list;
    // Names a tunnel, so an absolute target that names another one conflicts with it.
    const header_list abc{{"Host", "abc.localhost:8080"}};
    // An address names no tunnel, so in the rows that pair it with an absolute target, the tunnel
    // can only have come from the target.
    const header_list own{{"Host", "127.0.0.1:8080"}};
    const std::tuple<unsigned, std::string_view, header_list, request_route> cases[] = {
        {11, "/", abc, tunnel_host{"abc"}},
        {11, "/", {{"host", "ABC.LOCALHOST.:8080"}}, tunnel_host{"abc"}},
        {11, "/", own, own_host{}},
        {11, "/", {{"Host", ""}}, own_host{}},
        {10, "/", {}, own_host{}},
        {11, "/", {}, bad_host{"The request has no Host field."}},
        {11, "/", {{"Host", "abc.localhost"}, {"Host", "abc.localhost"}},
         bad_host{"The request has more than one Host field."}},
        {10, "/", {{"Host", "abc.localhost"}, {"Host", "def.localhost"}},
         bad_host{"The request has more than one Host field."}},
        {11, "/", {{"Host", "abc.localhost:abc"}},
         bad_host{"The request's Host is not a host and port."}},
        {11, "/", {{"Host", "abc.localhost:99999999999"}},
         bad_host{"The request's Host is not a host and port."}},
        {11, "/", {{"Host", "abc.localhost:80@def.localhost"}},
         bad_host{"The request's Host is not a host and port."}},
        // An absolute-form target names the host itself.
        {11, "http://def.localhost:8080/x", own, tunnel_host{"def"}},
        {11, "http://def.localhost/x", {}, bad_host{"The request has no Host field."}},
        {10, "HTTP://Def.LocalHost./x", {}, tunnel_host{"def"}},
        {11, "http://abc.localhost/x", abc, tunnel_host{"abc"}},
        {11, "http://127.0.0.1:8080/healthz", abc, own_host{}},
        {11, "http://def.localhost/x", abc,
         bad_host{"The request target and Host name different tunnels."}},
        {11, "http://user@def.localhost/x", own,
         bad_host{"The request target's host is not a host and port."}},
        {11, "http://def.localhost:x/p", own,
         bad_host{"The request target's host is not a host and port."}},
        // Targets of other forms route by Host; whether they can be relayed is decided later.
        {11, "@127.0.0.1:8080/", abc, tunnel_host{"abc"}},
        {11, "*", abc, tunnel_host{"abc"}},
        {11, "def.localhost:443", abc, tunnel_host{"abc"}},
    };
    for (const auto& [version, target, fields, expected] : cases) {
        // Rows without fields have no first element to print, hence the check for an empty list.
        // Only the first value is shown on failure, so a row with two Host fields is told apart by
        // its version and that value.
        EXPECT_EQ(route_request(version, target, fields, "localhost"), expected)
            << version << " " << target << " " << (fields.empty() ? "" : fields[0].second);
    }
}

TEST(HostRouting, OwnPaths) {
    // The query is cut off before the path is compared, so "/ws?x=1" is still the tunnel endpoint.
    // The rest must match exactly: a doubled or trailing slash gives not_found and is not
    // normalised.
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

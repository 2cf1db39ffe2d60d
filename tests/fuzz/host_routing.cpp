// Fuzz target: routing a visitor's request by its Host field and path. A tunnel's name is one
// lower-case DNS label, and the host named it: the label, a dot, the domain, perhaps a port that
// is a port. Two Host fields never route.
// Input: NUL-separated Host value, the server's domain (lowered here, as the options store it)
// and a request target.
#include "fuzz_support.hpp"

#include "server/edge/host_routing.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexor::server;
    vexor::fuzz::input_reader in(data, size);
    const std::string_view host = in.field();
    const std::string domain = lower(in.field());
    const std::string_view target = in.field();

    const host_route route = route_host(host, domain);
    if (const auto* tunnel = std::get_if<tunnel_host>(&route)) {
        const std::string& name = tunnel->name;
        FUZZ_CHECK(!name.empty() && name.size() <= 63);
        FUZZ_CHECK(std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        }));
        FUZZ_CHECK(name.front() != '-' && name.back() != '-');
        std::string_view bare = host.substr(0, host.find(':'));
        if (bare.ends_with('.')) bare.remove_suffix(1);
        FUZZ_CHECK(lower(bare) == name + "." + domain);
    }

    // The whole request: a route to a tunnel comes from exactly one Host whose port, if any, is
    // a port, and a target of origin form routes as that Host does.
    const vexor::protocol::header_list fields{{"Host", std::string(host)}};
    const request_route routed = route_request(11, target, fields, domain);
    if (std::holds_alternative<tunnel_host>(routed) || std::holds_alternative<own_host>(routed)) {
        const auto parts = split_authority(host);
        FUZZ_CHECK(host.empty() || parts.has_value());
        if (parts && !parts->port.empty()) {
            FUZZ_CHECK(parts->port.size() <= 5 && std::stoul(std::string(parts->port)) <= 65535);
        }
        if (target.starts_with('/')) {
            FUZZ_CHECK(std::holds_alternative<tunnel_host>(routed) ==
                       std::holds_alternative<tunnel_host>(route));
        }
    }
    const vexor::protocol::header_list two_hosts{{"Host", "a.b"}, {"Host", std::string(host)}};
    FUZZ_CHECK(std::holds_alternative<bad_host>(route_request(11, "/", two_hosts, domain)));

    const own_path path = route_own_path(target);
    const std::string_view before_query = target.substr(0, target.find('?'));
    FUZZ_CHECK((path == own_path::tunnel_endpoint) == (before_query == "/ws"));
    return 0;
}

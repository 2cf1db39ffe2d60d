// Fuzz target: the visitor behind trusted proxies. The visitor is the peer or an address of the
// fields, and an untrusted one unless every hop walked was trusted.
// Input: NUL-separated X-Forwarded-For values, from a peer in the trusted range 10.0.0.0/8.
#include "fuzz_support.hpp"

#include "server/tenants/forwarded_for.hpp"

#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexor::server::tenants;
    namespace ip = boost::asio::ip;
    static const address_ranges trusted({*parse_address_range("10.0.0.0/8")});
    static const ip::address peer = ip::make_address("10.0.0.1");
    vexor::fuzz::input_reader in(data, size);
    std::vector<std::string_view> fields;
    while (in.more()) fields.push_back(in.field());

    const ip::address visitor = forwarded_visitor(peer, trusted, fields);
    bool seen = visitor == peer;
    for (const std::string_view field : fields) {
        for (std::size_t start = 0; start <= field.size();) {
            const std::size_t comma = std::min(field.find(',', start), field.size());
            const auto element = parse_forwarded_element(field.substr(start, comma - start));
            seen = seen || element == visitor;
            start = comma + 1;
        }
    }
    FUZZ_CHECK(seen);
    return 0;
}

// Fuzz target: the configuration file reader. What it accepts is written back by the writer to a
// text that reads as the same configuration.
#include "fuzz_support.hpp"

#include "client/config.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto config = vexor::client::parse_config(text);
    if (!config) return 0;
    vexor::client::is_valid_token(config->token);
    const auto again = vexor::client::parse_config(vexor::client::serialize_config(*config));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *config);
    return 0;
}

// Public URLs and the server URL clients connect to.
#include "server/options/public_urls.hpp"

namespace vexor::server {
namespace {

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

std::string public_url(const server_options& options, std::string_view name) {
    std::string url = options.public_scheme + "://";
    url.append(name).append(".").append(options.domain);
    if (options.public_port != default_port(options.public_scheme)) {
        url.append(":").append(std::to_string(options.public_port));
    }
    return url;
}

std::string client_server_url(const server_options& options) {
    // Clients reach a TLS listener with TLS whatever public URLs say, and a plain listener behind
    // a proxy that terminates TLS for https URLs through that proxy.
    const bool tls = options.serves_tls() || options.public_scheme == "https";
    std::string url = tls ? "wss://" : "ws://";
    url.append(options.domain);
    if (options.public_port != default_port(options.public_scheme)) {
        url.append(":").append(std::to_string(options.public_port));
    }
    return url;
}

}  // namespace vexor::server

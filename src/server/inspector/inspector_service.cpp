// The inspector of a running server, made from its options.
#include "server/inspector/inspector_service.hpp"

#include "protocol/token.hpp"
#include "server/inspector/origin_check.hpp"
#include "server/options/secret_file.hpp"
#include "server/edge/server_state.hpp"
#include "server/names/token_digest.hpp"
#include "server/names/tunnel_name.hpp"

namespace vexor::server::inspector {
// Keeps the inspector's shared state and ties it to the server: install_inspector builds it once
// from the options, watch() connects a registering tunnel to its ring, and forget_tunnel() drops
// what is held under a name. The memory setting goes in twice, to work out the limits and as the
// table's own bound. The secret and the token function are kept here and reach the login code
// through check().
inspector_service::inspector_service(const inspect_settings& settings, std::string admin_secret,
                                     tunnel_name_function name_for_token, std::string origin,
                                     cookie_transport transport)
    : rings(limits_for(settings.keep, settings.memory), settings.memory),
      admin_secret_(std::move(admin_secret)),
      name_for_token_(std::move(name_for_token)),
      origin_(std::move(origin)),
      transport_(transport) {}

// Each registration gets a new watch, while the ring stays in the table under the tunnel's name,
// so a reconnect pairs a new client address with the earlier records.
std::shared_ptr<tunnel_watch> inspector_service::watch(std::string_view name,
                                                       std::string client_address) {
    auto watch = std::make_shared<tunnel_watch>();
    watch->ring = rings.open(name);
    watch->client_address = std::move(client_address);
    return watch;
}

void inspector_service::forget_tunnel(std::string_view name) {
    sessions.close_tunnel(name);
    rings.remove(name);
}

// With the inspector off this succeeds and leaves state.inspector as it was, so true doesn't mean
// that an inspector exists.
bool install_inspector(server_state& state) {
    const server_options& options = state.options;
    if (!options.inspect.enabled()) return true;
    std::string secret;
    if (!options.inspect.admin_secret_file.empty()) {
        // A failed read returns before state.inspector is set. With no file named, the secret
        // stays empty and no operator can log in.
        auto read = read_secret_file(options.inspect.admin_secret_file, "admin secret");
        if (!read) return false;
        secret = std::move(*read);
    }
    // The state owns the inspector, so it outlives every login that asks.
    tunnel_name_function name_for_token =
        [&state](std::string_view token) -> std::optional<std::string> {
        // The allow list and the digest both take the canonical form, so spellings that reduce to
        // the same token lead to the same tunnel name.
        const auto canonical = protocol::canonical_token(token);
        if (!canonical) return std::nullopt;
        const token_digest digest = digest_of(*canonical);
        // Without an allow list, every token that has a canonical form passes. The list and the
        // tenants are looked up through state at each login, not copied here.
        if (state.allowed && !state.allowed->allows(*canonical, digest)) return std::nullopt;
        std::string name = tunnel_name(digest, state.options.name_length);
        // A tenant's tunnel goes by its reserved name; a token the file refuses has none.
        if (state.tenants) return state.tenants->name_for(digest, std::move(name));
        return name;
    };
    // The origin must come from public_origin, because same_origin compares it as it stands: https
    // on port 443 gives no port suffix, 8443 gives ":8443".
    state.inspector = std::make_shared<inspector_service>(
        options.inspect, std::move(secret), std::move(name_for_token),
        public_origin(options.public_scheme, options.domain, options.public_port),
        options.public_scheme == "https" ? cookie_transport::https : cookie_transport::http);
    return true;
}

}  // namespace vexor::server::inspector

// The tenants file of a running server: loaded at start and on reload, the names and guards it
// gives tunnels, and the count of visitor connections each tunnel has open.
#pragma once

#include "server/tenants/password_checker.hpp"
#include "server/tenants/policy_file.hpp"
#include "server/tenants/policy_source.hpp"
#include "server/tenants/tunnel_guard.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexor::server::tenants {

/// What the tenants file gives one tunnel: its guard, used on the tunnel's thread only, and the
/// count of visitor connections holding it, from any thread.
struct tunnel_tenancy {
    tunnel_tenancy(const policy_source& source, const token_digest& token, std::string name,
                   password_checker& checker)
        : guard(source, token, std::move(name), checker) {}

    tunnel_guard guard;
    std::atomic<std::size_t> connections{0};
};

/// A visitor connection's place in the count of the tunnel it last reached; given back when the
/// connection ends or reaches another tunnel. Moves with the connection.
class connection_hold {
public:
    connection_hold() = default;
    connection_hold(connection_hold&& other) noexcept : held_(std::move(other.held_)) {}
    connection_hold& operator=(connection_hold&& other) noexcept;
    ~connection_hold() { release(); }

    /// Counts the connection on `tenancy` (once, however often it is called for it).
    void hold(const std::shared_ptr<tunnel_tenancy>& tenancy);

    /// The connections open on `tenancy` besides this one.
    std::size_t others_on(const tunnel_tenancy& tenancy) const;

private:
    void release();
    std::shared_ptr<tunnel_tenancy> held_;
};

/// The tenants file in force and what is shared by every tunnel under it. From any thread; load
/// and reload on one (the main task's).
class tenant_service {
public:
    /// The service of the file at `path`, read now; null, once every problem is printed, when the
    /// file cannot be read or is not a valid tenants file.
    static std::unique_ptr<tenant_service> open(std::string path, const file_bounds& bounds);

    /// Reads the file again: a good one is put in force (true); a bad one leaves the set in force
    /// as it is, once its problems are printed, each with its line.
    bool reload();

    /// The tunnel name the set in force gives the token with `digest` (its reserved name, or
    /// `derived`), or nothing when it may not open a tunnel.
    std::optional<std::string> name_for(const token_digest& digest, std::string derived) const;

    /// True while the set in force lets the token with `digest` hold a tunnel named `name`.
    bool holds(const token_digest& digest, std::string_view name, std::string_view derived) const;

    /// A new tunnel's tenancy: its guard reads the set in force at each request.
    std::shared_ptr<tunnel_tenancy> tenancy_for(const token_digest& digest, std::string name);

    const std::string& path() const { return path_; }

    tenant_service(std::string path, const file_bounds& bounds,
                   std::shared_ptr<const policy_set> initial);

private:
    const std::string path_;
    const file_bounds bounds_;
    policy_source source_;
    password_checker checker_;
    std::vector<std::shared_ptr<const policy_set>> retired_;  // replaced, freed here when unused
};

}  // namespace vexor::server::tenants

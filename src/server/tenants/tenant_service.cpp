// Loading the tenants file, the names it gives, and the counts of visitor connections.
#include "server/tenants/tenant_service.hpp"

#include "common/console.hpp"

#include <chrono>

namespace vexor::server::tenants {
namespace {

// The set in the file, or nothing once its problems are printed; `took` is how long reading it
// took.
std::shared_ptr<const policy_set> load(const std::string& path, const file_bounds& bounds,
                                       std::chrono::steady_clock::duration& took) {
    const auto started = std::chrono::steady_clock::now();
    auto loaded = load_policy_file(path, bounds);
    took = std::chrono::steady_clock::now() - started;
    if (auto* set = std::get_if<std::shared_ptr<const policy_set>>(&loaded)) return *set;
    for (const file_problem& problem : std::get<std::vector<file_problem>>(loaded)) {
        std::string line = "Tenants " + path;
        if (problem.line != 0) line += ", line " + std::to_string(problem.line);
        print_err(line + ": " + problem.text);
    }
    return nullptr;
}

void announce(const std::string& path, const policy_set& set,
              std::chrono::steady_clock::duration took) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    print_out("Tenants " + path + ": " + count_of(set.tenants.size(), "tenant") + ", " +
              count_of(set.revoked.size(), "revoked token") +
              (set.open ? ", unlisted tokens welcome" : ", unlisted tokens refused") +
              " (read in " + std::to_string(ms) + " ms)");
}

}  // namespace

connection_hold& connection_hold::operator=(connection_hold&& other) noexcept {
    if (this != &other) {
        release();
        held_ = std::move(other.held_);
    }
    return *this;
}

void connection_hold::hold(const std::shared_ptr<tunnel_tenancy>& tenancy) {
    if (held_ == tenancy) return;
    release();
    held_ = tenancy;
    held_->connections.fetch_add(1, std::memory_order_relaxed);
}

std::size_t connection_hold::others_on(const tunnel_tenancy& tenancy) const {
    const std::size_t open = tenancy.connections.load(std::memory_order_relaxed);
    return held_.get() == &tenancy && open > 0 ? open - 1 : open;
}

void connection_hold::release() {
    if (held_) held_->connections.fetch_sub(1, std::memory_order_relaxed);
    held_.reset();
}

tenant_service::tenant_service(std::string path, const file_bounds& bounds,
                               std::shared_ptr<const policy_set> initial)
    : path_(std::move(path)), bounds_(bounds), source_(std::move(initial)) {}

std::unique_ptr<tenant_service> tenant_service::open(std::string path,
                                                     const file_bounds& bounds) {
    std::chrono::steady_clock::duration took{};
    auto set = load(path, bounds, took);
    if (!set) return nullptr;
    announce(path, *set, took);
    return std::make_unique<tenant_service>(std::move(path), bounds, std::move(set));
}

bool tenant_service::reload() {
    std::chrono::steady_clock::duration took{};
    auto set = load(path_, bounds_, took);
    if (!set) {
        print_err("Tenants " + path_ + ": not reloaded, the previous file stays in force");
        return false;
    }
    // The set in force goes on being held here until no view holds it, so that the last
    // reference, and freeing tens of thousands of entries, is never a worker's.
    std::erase_if(retired_, [](const auto& old) { return old.use_count() == 1; });
    retired_.push_back(source_.current());
    const policy_set& published = *set;
    source_.publish(std::move(set));
    // Said once it is in force: whoever reads the line (an operator, a deployment script) may
    // count on the next request meeting the new file.
    announce(path_, published, took);
    return true;
}

std::optional<std::string> tenant_service::name_for(const token_digest& digest,
                                                    std::string derived) const {
    const auto set = source_.current();
    const tenant_policy* policy = set->policy_for(digest);
    if (!policy) return std::nullopt;
    if (!policy->name.empty()) return policy->name;
    return derived;
}

bool tenant_service::holds(const token_digest& digest, std::string_view name,
                           std::string_view derived) const {
    const auto set = source_.current();
    const tenant_policy* policy = set->policy_for(digest);
    if (!policy) return false;
    return name == (policy->name.empty() ? derived : std::string_view(policy->name));
}

std::shared_ptr<tunnel_tenancy> tenant_service::tenancy_for(const token_digest& digest,
                                                            std::string name) {
    return std::make_shared<tunnel_tenancy>(source_, digest, std::move(name), checker_);
}

}  // namespace vexor::server::tenants

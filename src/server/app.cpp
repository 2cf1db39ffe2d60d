// The server's main task: set-up from the options, the listener, and the signals that reload the
// allow list and the tenants file, or stop the server.
#include "server/app.hpp"

#include "common/asio_aliases.hpp"
#include "common/console.hpp"
#include "common/runtime.hpp"
#include "server/cluster/cluster_node.hpp"
#include "server/edge/listener.hpp"
#include "server/edge/server_state.hpp"
#include "server/names/tunnel_name.hpp"
#include "server/ops/access_log.hpp"
#include "server/options/bound_listeners.hpp"
#include "server/options/public_urls.hpp"
#include "server/options/secret_file.hpp"
#include "server/options/server_options.hpp"
#include "server/tenant_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <optional>
#include <exception>
#include <string>
#include <vector>

namespace vexor::server {
namespace {

using asio::ip::tcp;

// How long a stopping server waits for its tunnel clients to finish the closing handshake.
constexpr std::chrono::seconds shutdown_grace{3};

constexpr int exit_failure = 1;

// Loads the allow list, reporting lines that hold no token; false when the file cannot be read.
bool load_allow_list(allow_list& list) {
    auto loaded = list.load();
    if (!loaded) {
        print_err("Error: cannot read the allow list " + list.path() + ": " +
                  loaded.error().message());
        return false;
    }
    for (const std::size_t line : loaded->bad_lines) {
        print_err("Allow list " + list.path() + ", line " + std::to_string(line) +
                  ": not a token, ignored");
    }
    print_out("Allow list: " + count_of(loaded->tokens.size() + loaded->digests.size(), "token"));
    return true;
}

// The TLS server context for the certificate chain and key; nothing and a printed line on failure.
std::shared_ptr<asio::ssl::context> make_tls(const server_options& options) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         ec);
    if (!ec) context->use_certificate_chain_file(options.tls_cert, ec);
    if (ec) {
        print_err("Error: cannot use the certificate " + options.tls_cert + ": " + ec.message());
        return nullptr;
    }
    context->use_private_key_file(options.tls_key, asio::ssl::context::pem, ec);
    if (ec) {
        print_err("Error: cannot use the key " + options.tls_key + ": " + ec.message());
        return nullptr;
    }
    return context;
}

// Opens a listening acceptor at `address` on `executor`; the error when it cannot.
boost::system::error_code open_acceptor(tcp::acceptor& acceptor, const listen_address& address) {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address(address.host, ec), address.port);
    if (!ec) acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
    return ec;
}

// Reads the cluster's secret into `secret` and opens the internal listener, noting its port in
// `bound`. False, after a printed line, when either fails.
bool open_internal(const server_options& parsed, tcp::acceptor& internal, bound_listeners& bound,
                   std::string& secret) {
    auto read = read_secret_file(parsed.cluster_secret_file, "cluster secret");
    if (!read) return false;
    secret = std::move(*read);
    if (const auto ec = open_acceptor(internal, *parsed.internal_listen)) {
        print_err("Error: cannot listen on " + describe(*parsed.internal_listen) + ": " +
                  ec.message());
        return false;
    }
    bound.internal_port = internal.local_endpoint().port();
    bound.internal_on_every_address = internal.local_endpoint().address().is_unspecified();
    return true;
}

// Makes this server a node of its cluster: the registry's upkeep, on the first worker.
void join_cluster(const std::shared_ptr<server_state>& state, worker_set workers) {
    const server_options& options = state->options;
    cluster_settings settings;
    settings.redis = *options.redis;
    settings.node_id = options.node_id;
    settings.advertise = options.advertise;
    // Entries outlive three ping intervals, as an unanswering tunnel does.
    settings.cycle = options.ping_interval;
    settings.entry_lifetime = max_unanswered_pings * options.ping_interval;
    std::weak_ptr<server_state> weak = state;
    auto lost = [weak](std::vector<std::string> gone) {
        auto held = weak.lock();
        if (!held) return;
        // Another node took these names over, having found this one silent: their tunnels end
        // here, and their clients find the name's new holder.
        for (const auto& name : gone) {
            if (auto t = held->tunnels.find(name)) {
                log_tunnel_event(name, "dropped: another node holds its name now");
                t->drop();
            }
        }
    };
    // Visitors on every worker ask for the owners of other nodes' tunnels.
    std::vector<asio::any_io_executor> askers;
    for (std::size_t i = 0; i < workers.size(); ++i) askers.push_back(workers.at(i));
    state->cluster =
        std::make_shared<cluster_node>(settings, workers.at(0), std::move(askers), lost);
    asio::co_spawn(workers.at(0), state->cluster->run(),
                   print_failure("Error: the registry's upkeep stopped: "));
    print_out("Internal listener on " + describe(*options.internal_listen) + " (node " +
              options.node_id + ")");
    print_out("Registry: " + describe(*options.redis) + ", other nodes reach this one at " +
              options.advertise);
}

// Ends the tunnels that the tenants file in force no longer lets their tokens hold, or not under
// their names: their clients come back and are refused, or get their new names.
void drop_revoked_tunnels(server_state& state) {
    for (const auto& t : state.tunnels.all()) {
        const std::string derived = tunnel_name(t->token(), state.options.name_length);
        if (state.tenants->holds(t->token(), t->name(), derived)) continue;
        log_tunnel_event(t->name(), "dropped: the tenants file no longer admits it");
        t->drop();
    }
}

// Closes every tunnel with "going away" and waits, at most shutdown_grace, for them to end.
asio::awaitable<void> close_tunnels(server_state& state) {
    const auto tunnels = state.tunnels.all();
    if (tunnels.empty()) co_return;
    auto [ended_tx, ended_rx] = make_queue<bool>();
    for (const auto& t : tunnels) {
        t->notify_end(ended_tx.clone());
        t->close(boost::beast::websocket::close_code::going_away);
    }
    // The executor is had first, the lambda built before the co_await (g++ 12, see
    // common/asio_aliases.hpp).
    const auto executor = co_await asio::this_coro::executor;
    const watchdog grace(executor, watchdog::clock_type::now() + shutdown_grace,
                         [timer_tx = std::move(ended_tx)] { timer_tx.push(false); });
    for (std::size_t ended = 0; ended < tunnels.size(); ++ended) {
        auto next = co_await ended_rx.async_receive(asio::use_awaitable);
        if (!next || !*next) break;  // the grace period is over
    }
}

// Opens the listeners and settles the options with what they tell (the one change options
// see after parsing), then serves until a signal to stop.
asio::awaitable<int> main_task(server_options parsed, worker_set workers) {
    std::unique_ptr<allow_list> allowed;
    if (!parsed.allow_tokens.empty()) {
        allowed = std::make_unique<allow_list>(parsed.allow_tokens);
        if (!load_allow_list(*allowed)) co_return exit_failure;
    }
    std::shared_ptr<tenants::tenant_service> tenant_policy;
    if (!parsed.edge.tenants_file.empty()) {
        tenant_policy = tenants::tenant_service::open(parsed.edge.tenants_file,
                                                      {parsed.max_body, parsed.name_length});
        if (!tenant_policy) co_return exit_failure;
    }
    std::shared_ptr<asio::ssl::context> tls;
    if (parsed.serves_tls()) {
        tls = make_tls(parsed);
        if (!tls) co_return exit_failure;
    }

    // Installed before the server says it is listening, so no early signal is missed.
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);

    auto acceptor = std::make_shared<tcp::acceptor>(workers.at(0));
    if (const auto ec = open_acceptor(*acceptor, parsed.listen)) {
        print_err("Error: cannot listen on " + describe(parsed.listen) + ": " + ec.message());
        co_return exit_failure;
    }
    bound_listeners bound;
    bound.port = acceptor->local_endpoint().port();
    auto internal = std::make_shared<tcp::acceptor>(workers.at(0));
    std::string cluster_secret;
    if (parsed.clustered() && !open_internal(parsed, *internal, bound, cluster_secret)) {
        co_return exit_failure;
    }
    auto settled = with_bound_listeners(std::move(parsed), bound);
    if (const auto* error = std::get_if<std::string>(&settled)) {
        print_err(*error);
        co_return exit_failure;
    }

    auto state = std::make_shared<server_state>(std::move(std::get<server_options>(settled)));
    const server_options& options = state->options;
    state->allowed = std::move(allowed);
    state->tenants = std::move(tenant_policy);
    state->tls = std::move(tls);
    state->cluster_secret = std::move(cluster_secret);
    if (!inspector::install_inspector(*state)) co_return exit_failure;
    print_out(version_line() + " listening on " + describe(options.listen) + " (" +
              (state->tls ? "https" : "http") + ")");
    print_out("Public URLs: " + public_url(options, "<name>"));
    print_out("Clients connect with: vexor start <port> --server " + client_server_url(options));
    if (options.clustered()) {
        join_cluster(state, workers);
        asio::co_spawn(internal->get_executor(),
                       accept_connections(internal, state, workers, listener_kind::nodes),
                       print_failure("Error: the internal listener stopped: "));
    }

    asio::co_spawn(acceptor->get_executor(), accept_connections(acceptor, state, workers),
                   print_failure("Error: the listener stopped: "));

    for (;;) {
        auto [signal_ec, signal] = co_await signals.async_wait(use_tuple);
        if (signal_ec) break;
        if (signal == SIGHUP) {
            if (state->allowed) load_allow_list(*state->allowed);
            if (state->tenants && state->tenants->reload()) drop_revoked_tunnels(*state);
            continue;
        }
        break;
    }

    print_out("Stopping: closing the listener and " + count_of(state->tunnels.size(), "tunnel"));
    asio::dispatch(acceptor->get_executor(), [acceptor, internal] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        internal->close(ignored);
    });
    co_await close_tunnels(*state);
    if (state->cluster) co_await state->cluster->stop();
    print_out("Stopped");
    co_return 0;
}

}  // namespace

int run_server_app(int argc, char** argv) {
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (auto command = run_tenant_command(args)) return finish(*command);
    // Parsed before the runtime starts: the options say how many threads it runs.
    auto parsed = parse_server_args(args);
    if (const auto* exit = std::get_if<cli_exit>(&parsed)) return finish(*exit);
    server_options& options = std::get<server_options>(parsed);
    return run_runtime(options.threads, [&options](worker_set workers) {
        return main_task(std::move(options), workers);
    });
}

}  // namespace vexor::server

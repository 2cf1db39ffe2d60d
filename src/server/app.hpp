// The server's start-up, its signals and its shutdown.
#pragma once

namespace vexor::server {

/// Runs the server for the command line `argv` and returns its exit status: 0 after SIGINT or
/// SIGTERM, 1 when it cannot start (port taken, unreadable certificate or allow list), 2 for a
/// usage error, 101 when the runtime cannot be built. A command in place of the options
/// (run_tenant_command) runs instead, with its own status.
int run_server_app(int argc, char** argv);

}  // namespace vexor::server

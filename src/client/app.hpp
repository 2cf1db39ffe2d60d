// Startup and dispatch: the runtime, the main task, and the exit status.
#pragma once

namespace vexor::client {

/// Runs the program for the command line `argv` and returns its exit status: 0 success, 1 an
/// error writing or removing the configuration file, 2 a usage error, 101 no runtime or no home
/// directory. Session I/O runs on one worker thread per core; the main task runs on the
/// calling thread.
int run_app(int argc, char** argv);

}  // namespace vexor::client

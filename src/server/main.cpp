// vexor-server: the tunnel server that vexor clients connect to.
#include "server/app.hpp"

int main(int argc, char** argv) { return vexor::server::run_server_app(argc, argv); }

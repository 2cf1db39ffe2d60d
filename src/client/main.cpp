// vexor: share a local web application through a public URL.
#include "client/app.hpp"

int main(int argc, char** argv) { return vexor::client::run_app(argc, argv); }

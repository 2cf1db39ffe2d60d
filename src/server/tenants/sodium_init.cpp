// libsodium's one-time set-up.
#include "server/tenants/sodium_init.hpp"

#include <sodium.h>

#include <cstdlib>

namespace vexor::server::tenants {

void init_sodium() {
    // sodium_init is itself safe to call from several threads; the static keeps later calls to a
    // flag check.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
}

}  // namespace vexor::server::tenants

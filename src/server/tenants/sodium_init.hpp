// libsodium's one-time set-up, which its functions expect before their first use.
#pragma once

namespace vexor::server::tenants {

/// Sets libsodium up once per process; from any thread, cheap after the first call. Aborts if the
/// library cannot start (no source of randomness).
void init_sodium();

}  // namespace vexor::server::tenants

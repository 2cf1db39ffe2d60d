// The access line and the metrics of one exchange.
#include "server/ops/exchange_log.hpp"

#include "server/ops/access_log.hpp"

namespace vexor::server {

void record_exchange(const exchange_summary& exchange, server_metrics& metrics,
                     const boost::asio::any_io_executor& loop) {
    const auto elapsed = exchange.ended - exchange.started;
    // The braces fill access_record by position, so their order must follow its fields: node
    // becomes via and visitor comes last. Both are string views, so swapping them would still
    // compile.
    log_access({exchange.tunnel, exchange.method, exchange.target, exchange.status,
                exchange.bytes, elapsed, exchange.node, exchange.visitor},
               loop);
    metrics.observe(exchange.status, exchange.bytes, elapsed);
}

}  // namespace vexor::server

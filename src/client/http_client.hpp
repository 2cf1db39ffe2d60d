// The session's HTTP/1.1 client for the local application: one pool of keep-alive connections
// shared by every request task of a session.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace vexor {

/// A cheap, copyable handle; copies share one connection pool.
class http_client {
public:
    /// A client whose connections run on `executor`.
    explicit http_client(boost::asio::any_io_executor executor);

private:
    struct pool;
    std::shared_ptr<pool> pool_;
};

}  // namespace vexor

// The session HTTP client's connection pool.
#include "client/http_client.hpp"

namespace vexor {

struct http_client::pool {
    boost::asio::any_io_executor executor;
};

http_client::http_client(boost::asio::any_io_executor executor)
    : pool_(std::make_shared<pool>(pool{std::move(executor)})) {}

}  // namespace vexor

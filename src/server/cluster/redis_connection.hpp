// One connection to Redis, driven from one thread's event loop: hiredis formats the commands and
// parses the replies, Asio moves the bytes.
#pragma once

#include "common/watchdog.hpp"
#include "server/options/redis_address.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct redisReader;

namespace vexor {
template <class T>
class one_shot;
}

namespace vexor::server {

/// A Redis reply, whatever its type.
struct redis_reply {
    enum class kind { string, status, error, integer, nil, array };
    kind what = kind::nil;
    std::string text;  // string, status and error
    long long integer = 0;
    std::vector<redis_reply> elements;  // array

    bool is_error() const { return what == kind::error; }
};

/// A connection to one Redis server. Commands are pipelined: each call's reply is the next one to
/// arrive. Everything runs on the executor it was opened on; a call from elsewhere must hop there
/// first.
class redis_connection : public std::enable_shared_from_this<redis_connection> {
public:
    using result_type = boost::system::result<redis_reply>;

    /// Connects to `address` from `executor`'s thread, authenticates and selects the database,
    /// all within `timeout`; the connection, or why it failed.
    static boost::asio::awaitable<boost::system::result<std::shared_ptr<redis_connection>>> open(
        boost::asio::any_io_executor executor, redis_address address,
        std::chrono::steady_clock::duration timeout);

    ~redis_connection();

    /// Sends `args` as one command and waits for its reply. A Redis error is a reply of kind
    /// error; a connection that breaks or stays silent past `timeout` is an error code, and is
    /// then closed for every caller.
    boost::asio::awaitable<result_type> call(std::vector<std::string> args,
                                             std::chrono::steady_clock::duration timeout);

    /// Replies that no call waits for (pub/sub messages) go to `handler`.
    void on_push(std::function<void(redis_reply)> handler) { on_push_ = std::move(handler); }

    /// False once the connection has broken or been closed.
    bool is_open() const { return open_; }

    /// Closes the connection: waiting calls fail, wait_closed returns.
    void close();

    /// Returns once the connection is closed.
    boost::asio::awaitable<void> wait_closed();

    struct private_tag {};
    redis_connection(private_tag, boost::asio::generic::stream_protocol::socket socket);

private:
    // A call waiting for its reply, which must come by `deadline`.
    struct waiting_call {
        std::shared_ptr<one_shot<result_type>> reply;
        std::chrono::steady_clock::time_point deadline;
    };

    boost::asio::awaitable<void> read_loop(std::shared_ptr<redis_connection> self);
    boost::asio::awaitable<void> write_loop(std::shared_ptr<redis_connection> self);
    void watch_replies();
    void close_with(boost::system::error_code reason);

    boost::asio::generic::stream_protocol::socket socket_;
    std::unique_ptr<redisReader, void (*)(redisReader*)> reader_;
    std::deque<waiting_call> waiting_;
    std::string outgoing_;
    bool writing_ = false;
    bool open_ = true;
    std::function<void(redis_reply)> on_push_;
    boost::asio::steady_timer closed_;  // never expires; cancelled when the connection closes
    watchdog replies_due_;              // the earliest deadline of the waiting calls
};

}  // namespace vexor::server

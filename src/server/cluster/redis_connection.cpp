// A pipelined Redis connection on one thread.
#include "server/cluster/redis_connection.hpp"

#include "common/asio_aliases.hpp"
#include "common/console.hpp"
#include "common/one_shot.hpp"
#include "common/watchdog.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vexor::server {
namespace {

using generic_socket = asio::generic::stream_protocol::socket;

// Copies the whole tree, nested arrays by recursion, so the caller can free the hiredis reply
// straight afterwards. A type without a case of its own becomes nil.
redis_reply convert(const redisReply& raw) {
    redis_reply out;
    switch (raw.type) {
        case REDIS_REPLY_STRING: out.what = redis_reply::kind::string; break;
        case REDIS_REPLY_STATUS: out.what = redis_reply::kind::status; break;
        case REDIS_REPLY_ERROR: out.what = redis_reply::kind::error; break;
        case REDIS_REPLY_INTEGER: out.what = redis_reply::kind::integer; break;
        case REDIS_REPLY_ARRAY: out.what = redis_reply::kind::array; break;
        default: out.what = redis_reply::kind::nil; break;
    }
    if (raw.str != nullptr) out.text.assign(raw.str, raw.len);
    out.integer = raw.integer;
    out.elements.reserve(raw.elements);
    for (std::size_t i = 0; i < raw.elements; ++i) out.elements.push_back(convert(*raw.element[i]));
    return out;
}

// The RESP text of one command.
std::string format_command(const std::vector<std::string>& args) {
    // These pointers borrow from args, which must stay unchanged until the command is formatted.
    // Explicit lengths let arguments hold spaces or zero bytes: {"GET", "a b"} becomes *2, $3,
    // GET, $3, a b, each ended by CRLF.
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(args.size());
    lengths.reserve(args.size());
    for (const auto& arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    char* formatted = nullptr;
    const int size = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), argv.data(),
                                            lengths.data());
    if (size < 0) throw std::bad_alloc();
    std::string out(formatted, static_cast<std::size_t>(size));
    redisFreeCommand(formatted);
    return out;
}

// Connects `socket` to the address, or fails; the caller's deadline closes the socket.
asio::awaitable<error_code> connect(generic_socket& socket, const redis_address& address) {
    // A Unix socket path takes precedence; host and port are then not looked at.
    if (!address.unix_path.empty()) {
        const asio::local::stream_protocol::endpoint local(address.unix_path);
        auto [ec] = co_await socket.async_connect(local, use_tuple);
        co_return ec;
    }
    asio::ip::tcp::resolver resolver(socket.get_executor());
    auto [resolve_ec, results] =
        co_await resolver.async_resolve(address.host, std::to_string(address.port), use_tuple);
    if (resolve_ec) co_return resolve_ec;
    error_code last = asio::error::host_not_found;
    for (const auto& entry : results) {
        error_code ignored;
        // A socket left open by a failed attempt is closed first, so that async_connect reopens it
        // for the next endpoint's protocol, which may change from IPv6 to IPv4.
        if (socket.is_open()) socket.close(ignored);
        auto [ec] = co_await socket.async_connect(entry.endpoint(), use_tuple);
        if (!ec) {
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            co_return error_code{};
        }
        last = ec;
    }
    co_return last;
}

}  // namespace

redis_connection::redis_connection(private_tag, generic_socket socket)
    : socket_(std::move(socket)),
      reader_(redisReaderCreate(), &redisReaderFree),
      closed_(socket_.get_executor(), std::chrono::steady_clock::time_point::max()),
      // A reply that is late would be taken for the next call's: the connection is done for.
      replies_due_(socket_.get_executor(), watchdog::clock_type::time_point::max(),
                   [this] { close_with(asio::error::timed_out); }) {
    if (!reader_) throw std::bad_alloc();
}

redis_connection::~redis_connection() = default;

asio::awaitable<boost::system::result<std::shared_ptr<redis_connection>>> redis_connection::open(
    asio::any_io_executor executor, redis_address address,
    std::chrono::steady_clock::duration timeout) {
    generic_socket socket(executor);
    error_code ec;
    {
        // The deadline covers resolving and connecting; the calls below have their own.
        const watchdog deadline(executor, watchdog::clock_type::now() + timeout, [&socket] {
            error_code ignored;
            socket.close(ignored);
        });
        ec = co_await connect(socket, address);
        // Expiry closes the socket, so a connect that succeeded just as time ran out still counts
        // as timed out. The watchdog refers to the local socket and has to be gone before that is
        // moved below.
        if (deadline.expired()) ec = asio::error::timed_out;
    }
    if (ec) co_return ec;

    auto connection = std::make_shared<redis_connection>(private_tag{}, std::move(socket));
    // The reader must run before the first call, since it alone delivers replies. It holds a
    // shared_ptr to the connection, which therefore lives until it is closed, even when nobody
    // else keeps it.
    asio::co_spawn(executor, connection->read_loop(connection),
                   print_failure("Reading from Redis failed: "));
    // Refusals of AUTH and SELECT are configuration faults: they fail the open.
    if (!address.password.empty()) {
        // Built before the co_await (g++ 12, see common/asio_aliases.hpp).
        std::vector<std::string> auth{"AUTH", address.password};
        auto reply = co_await connection->call(std::move(auth), timeout);
        if (!reply) co_return reply.error();
        if (reply->is_error()) {
            // An error reply leaves the connection open, and the running read loop would keep it
            // alive, so it is closed explicitly.
            connection->close();
            co_return asio::error::access_denied;
        }
    }
    // A new connection starts in database 0, so that one needs no SELECT.
    if (address.database != 0) {
        std::vector<std::string> select{"SELECT", std::to_string(address.database)};
        auto reply = co_await connection->call(std::move(select), timeout);
        if (!reply) co_return reply.error();
        if (reply->is_error()) {
            connection->close();
            co_return asio::error::invalid_argument;
        }
    }
    co_return connection;
}

asio::awaitable<redis_connection::result_type> redis_connection::call(
    std::vector<std::string> args, std::chrono::steady_clock::duration timeout) {
    if (!open_) co_return asio::error::not_connected;
    auto waiter = std::make_shared<one_shot<result_type>>(socket_.get_executor());
    // The waiter is queued and its command appended without a suspension in between, so waiting_
    // and the bytes sent keep the same order. Replies are matched by that order alone.
    waiting_.push_back({waiter, watchdog::clock_type::now() + timeout});
    watch_replies();
    outgoing_ += format_command(args);
    // One write loop runs at a time, because overlapping async_write calls could interleave their
    // bytes. A loop already running picks up this command on its next pass.
    if (!writing_) {
        writing_ = true;
        asio::co_spawn(socket_.get_executor(), write_loop(shared_from_this()),
                       print_failure("Writing to Redis failed: "));
    }
    // The reply, or why the connection closed before it: late, broken or closed.
    auto reply = co_await waiter->wait();
    if (!reply) co_return asio::error::operation_aborted;
    co_return std::move(*reply);
}

asio::awaitable<void> redis_connection::write_loop(
    [[maybe_unused]] std::shared_ptr<redis_connection> self) {
    std::string sending;
    while (open_ && !outgoing_.empty()) {
        sending.clear();
        // The bytes being written must not change, so they move to a buffer of their own while new
        // calls append to outgoing_. Three calls made during one write leave together in the next.
        sending.swap(outgoing_);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending), use_tuple);
        if (ec) {
            // Part of a command may already have gone out, so the stream cannot be resumed;
            // closing fails every waiting call.
            close();
            break;
        }
    }
    // Nothing suspends between finding outgoing_ empty and clearing the flag, so a call cannot add
    // a command that no loop would send.
    writing_ = false;
}

asio::awaitable<void> redis_connection::read_loop(
    [[maybe_unused]] std::shared_ptr<redis_connection> self) {
    std::array<char, 16384> buffer;
    while (open_) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) break;
        if (redisReaderFeed(reader_.get(), buffer.data(), n) != REDIS_OK) break;
        bool broken = false;
        // One read may bring several replies or only part of one. With two and a half, this loop
        // delivers two and keeps the half in the reader, which reports it as a null reply until
        // more bytes are fed.
        for (;;) {
            void* raw = nullptr;
            if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
                broken = true;
                break;
            }
            if (raw == nullptr) break;
            redis_reply reply = convert(*static_cast<redisReply*>(raw));
            freeReplyObject(raw);
            // The oldest waiting call gets the reply, whatever it contains. With no call waiting
            // it goes to the push handler, or is dropped when none is set.
            if (!waiting_.empty()) {
                waiting_.front().reply->set(std::move(reply));
                waiting_.pop_front();
                watch_replies();
            } else if (on_push_) {
                on_push_(std::move(reply));
            }
        }
        if (broken) break;
    }
    // Every way out of the loop ends here; on a connection already closed this does nothing.
    close();
}

void redis_connection::watch_replies() {
    auto due = watchdog::clock_type::time_point::max();
    // Time-outs differ per call, so the first in the queue need not be due first: a call at 0 s
    // with 10 s and one at 1 s with 2 s give 3 s. An empty queue leaves the maximum, meaning no
    // deadline.
    for (const waiting_call& call : waiting_) due = std::min(due, call.deadline);
    replies_due_.must_progress_by(due);
}

void redis_connection::close() { close_with(asio::error::connection_aborted); }

void redis_connection::close_with(error_code reason) {
    if (!open_) return;
    // Cleared before anything else, so a second close returns at once and the first reason is the
    // one callers see.
    open_ = false;
    error_code ignored;
    socket_.close(ignored);
    // The queue is emptied before the waiters are told, so the loop walks a list that nothing else
    // can change.
    for (waiting_call& call : std::exchange(waiting_, {})) call.reply->set(result_type(reason));
    replies_due_.relax();
    closed_.cancel();
}

asio::awaitable<void> redis_connection::wait_closed() {
    // The cancel wakes only those already waiting on the timer; without this check, a later caller
    // would wait forever.
    if (!open_) co_return;
    co_await closed_.async_wait(use_tuple);
}

}  // namespace vexor::server

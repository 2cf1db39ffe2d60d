// TCP and TLS connections as byte streams: each of their operations compiled once, for the one
// handler type the byte_stream interface passes.
#include "common/any_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vexor {
namespace {

// Each handler is bound to the stream's executor, where everything that uses the stream runs:
// the operations below then find an executor of the kind they work with best (Boost 1.81's
// type-erased completion executor cannot be asked never to block, which a teardown asks).
template <class Stream>
class stream_of final : public byte_stream {
public:
    explicit stream_of(Stream stream)
        : stream_(std::move(stream)), executor_(stream_.get_executor()) {
        beast::get_lowest_layer(stream_).expires_never();
    }

    asio::any_io_executor get_executor() override { return executor_; }

    void async_read_some(asio::mutable_buffer into, io_handler handler) override {
        stream_.async_read_some(into, asio::bind_executor(executor_, std::move(handler)));
    }

    void async_write_some(const write_buffers& from, io_handler handler) override {
        stream_.async_write_some(from, asio::bind_executor(executor_, std::move(handler)));
    }

    void async_teardown(beast::role_type role, teardown_handler handler) override {
        using websocket::async_teardown;
        async_teardown(role, stream_, asio::bind_executor(executor_, std::move(handler)));
    }

    void teardown(beast::role_type role, error_code& ec) override {
        using websocket::teardown;
        teardown(role, stream_, ec);
    }

    void close() override {
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

private:
    Stream stream_;
    const asio::any_io_executor executor_;
};

}  // namespace

std::unique_ptr<byte_stream> make_byte_stream(beast::tcp_stream stream) {
    return std::make_unique<stream_of<beast::tcp_stream>>(std::move(stream));
}

std::unique_ptr<byte_stream> make_byte_stream(beast::ssl_stream<beast::tcp_stream> stream) {
    return std::make_unique<stream_of<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream));
}

}  // namespace vexor

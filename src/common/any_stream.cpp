// TCP and TLS connections as byte streams: each of their operations compiled once, for the one
// handler type the byte_stream interface passes.
#include "common/any_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vexor {
namespace {

using tls_stream = beast::ssl_stream<beast::tcp_stream>;

// The TCP socket at the bottom of a stream.
asio::ip::tcp::socket& socket_of(asio::ip::tcp::socket& socket) { return socket; }
asio::ip::tcp::socket& socket_of(tls_stream& stream) {
    return beast::get_lowest_layer(stream).socket();
}

// Each handler is bound to the stream's executor, where everything that uses the stream runs:
// the operations below then find an executor of the kind they work with best (Boost 1.81's
// type-erased completion executor cannot be asked never to block, which a teardown asks).
template <class Stream>
class stream_of final : public byte_stream {
public:
    explicit stream_of(Stream stream)
        : stream_(std::move(stream)), executor_(stream_.get_executor()) {}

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
        socket_of(stream_).close(ignored);
    }

private:
    Stream stream_;
    const asio::any_io_executor executor_;
};

}  // namespace

std::unique_ptr<byte_stream> make_byte_stream(asio::ip::tcp::socket socket) {
    return std::make_unique<stream_of<asio::ip::tcp::socket>>(std::move(socket));
}

std::unique_ptr<byte_stream> make_byte_stream(beast::tcp_stream stream) {
    // The socket alone: the stream's time limits, which the WebSocket does not use, would only
    // cost time.
    return make_byte_stream(std::move(stream.release_socket()));
}

std::unique_ptr<byte_stream> make_byte_stream(tls_stream stream) {
    beast::get_lowest_layer(stream).expires_never();
    return std::make_unique<stream_of<tls_stream>>(std::move(stream));
}

}  // namespace vexor

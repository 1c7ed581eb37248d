// The plain TCP stream of the transport and Beast's teardown hooks for it.
#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "server/web/transport.hpp"

namespace lumivane::server::web::transport {

namespace {

class PlainStream final : public StreamImpl {
 public:
  explicit PlainStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  // The socket's get_executor is not a const member, hence the cast; nothing is modified.
  asio::any_io_executor executor() const override { return const_cast<asio::ip::tcp::socket&>(socket_).get_executor(); }

  // Bytes given back by unread are served before the socket is read. With 10 pending and a buffer
  // of 4, the caller gets 4 and 6 remain.
  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    if (!pending_.empty() && buffer.size() != 0) {
      std::size_t n = std::min(buffer.size(), pending_.size());
      std::memcpy(buffer.data(), pending_.data(), n);
      pending_.erase(0, n);
      // Posted rather than called, so the handler never runs inside read_some and a chain of reads
      // cannot grow the stack.
      asio::post(socket_.get_executor(), asio::append(std::move(handler), error_code{}, n));
      return;
    }
    socket_.async_read_some(buffer, std::move(handler));
  }

  void write_some(ConstBuffers buffers, IoHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }

  // Ends the sending side only, so the peer's remaining data can still be read.
  void shutdown(DoneHandler handler) override {
    error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    asio::post(socket_.get_executor(), asio::append(std::move(handler), ec));
  }

  // Errors are dropped, since the peer may already have disconnected.
  void close() override {
    error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  bool is_open() const override { return socket_.is_open(); }

  // Inserted in front, because returned bytes precede whatever is still pending.
  void unread(std::string bytes) override { pending_.insert(0, bytes); }

 private:
  asio::ip::tcp::socket socket_;
  std::string pending_;
};

}  // namespace

std::shared_ptr<StreamImpl> plain_stream(asio::ip::tcp::socket socket) {
  return std::make_shared<PlainStream>(std::move(socket));
}

// Closes at once for either role and reports success.
void teardown(boost::beast::role_type, AnyStream& stream, error_code& ec) {
  ec = {};
  stream.impl().close();
}

void beast_close_socket(AnyStream& stream) { stream.impl().close(); }

}  // namespace lumivane::server::web::transport

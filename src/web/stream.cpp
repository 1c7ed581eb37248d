// The plain TCP stream of the transport and Beast's teardown hooks for it.
#include <boost/asio/append.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/post.hpp>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "web/transport.hpp"

namespace lumivane::web::transport {

RateWatch::RateWatch(std::size_t bytes, Duration window, Clock::time_point start)
    : step_(std::max<std::uint64_t>(1, (bytes + kSteps - 1) / kSteps)), window_(window), start_(start) {
  passed_[0] = start;
}

void RateWatch::add(std::size_t n, Clock::time_point now) {
  const std::uint64_t before = total_ / step_;
  total_ += n;
  const std::uint64_t after = total_ / step_;
  // Only the last kSteps + 1 multiples are kept: a large read fills at most all of them.
  const std::uint64_t first = std::max(before + 1, after >= kSteps ? after - kSteps : 0);
  for (std::uint64_t k = first; k <= after && k > before; ++k) passed_[k % (kSteps + 1)] = now;
}

RateWatch::Clock::time_point RateWatch::deadline() const {
  // The last kSteps steps must have come within the window; before that many arrived, the
  // window runs from the start.
  const std::uint64_t reached = total_ / step_;
  if (reached < kSteps) return start_ + window_;
  return passed_[(reached - kSteps) % (kSteps + 1)] + window_;
}

ProgressWatch::Token::~Token() {
  if (auto watch = watch_.lock()) watch->end(direction_, seq_);
}

void ProgressWatch::limit(Direction d, std::optional<Duration> limit) {
  slots_[d].limit = limit;
  arm();
}

ProgressWatch::Token ProgressWatch::begin(Direction d) {
  Slot& slot = slots_[d];
  slot.pending = true;
  ++slot.seq;
  if (slot.limit) {
    slot.since = std::chrono::steady_clock::now();
    arm();
  }
  return Token(weak_from_this(), d, slot.seq);
}

void ProgressWatch::end(Direction d, std::uint64_t seq) {
  // A later operation may have started already (the handler starts the next one): only the
  // latest one counts.
  if (slots_[d].seq == seq) slots_[d].pending = false;
}

void ProgressWatch::arm() {
  if (armed_) return;
  std::optional<std::chrono::steady_clock::time_point> due;
  for (const Slot& slot : slots_)
    if (slot.pending && slot.limit && (!due || slot.since + *slot.limit < *due)) due = slot.since + *slot.limit;
  if (!due) return;
  armed_ = true;
  timer_.expires_at(*due);
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->armed_ = false;
    if (!ec) self->check();
  });
}

void ProgressWatch::check() {
  const auto now = std::chrono::steady_clock::now();
  for (const Slot& slot : slots_) {
    if (slot.pending && slot.limit && now - slot.since >= *slot.limit) {
      target_->close();
      return;
    }
  }
  arm();
}

namespace {

// The failure of the system call just made, as Asio names it (EAGAIN is would_block).
error_code call_error() {
  error_code ec(errno, boost::system::system_category());
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  return ec;
}

class PlainStream final : public StreamImpl {
 public:
  explicit PlainStream(asio::ip::tcp::socket socket)
      : socket_(std::move(socket)), watch_(std::make_shared<ProgressWatch>(socket_.get_executor(), this)) {}

  void limit_reads(std::optional<Duration> limit) override { watch_->limit(ProgressWatch::Read, limit); }
  void limit_writes(std::optional<Duration> limit) override { watch_->limit(ProgressWatch::Write, limit); }

  asio::any_io_executor executor() const override { return const_cast<asio::ip::tcp::socket&>(socket_).get_executor(); }

  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    if (!pending_.empty() && buffer.size() != 0) {
      const std::size_t n = take_pending(buffer);
      asio::post(socket_.get_executor(), asio::append(std::move(handler), error_code{}, n));
      return;
    }
    socket_.async_read_some(buffer, asio::consign(std::move(handler), watch_->begin(ProgressWatch::Read)));
  }

  void write_some(ConstBuffers buffers, IoHandler handler) override {
    socket_.async_write_some(buffers, asio::consign(std::move(handler), watch_->begin(ProgressWatch::Write)));
  }

  void shutdown(DoneHandler handler) override {
    error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    send_shut_ = true;
    asio::post(socket_.get_executor(), asio::append(std::move(handler), ec));
  }

  // A connection whose sending side is already shut down is simply closed (a second shutdown
  // would only fail once the peer is gone).
  void close() override {
    error_code ec;
    if (!send_shut_) socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  bool is_open() const override { return socket_.is_open(); }

  void unread(std::string bytes) override { pending_.insert(0, bytes); }

  // Moves what fits of the bytes put back into `buffer`.
  std::size_t take_pending(asio::mutable_buffer buffer) {
    const std::size_t n = std::min(buffer.size(), pending_.size());
    std::memcpy(buffer.data(), pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }

  // Reads and writes that must not wait ask so per call (MSG_DONTWAIT) rather than switching the
  // socket to non-blocking mode first: that switch is a system call of its own between a new
  // connection's accept and its request's read. Asio switches the socket itself for its
  // asynchronous operations (and its own synchronous ones would wait on a blocking socket).
  std::size_t read_now(asio::mutable_buffer buffer, error_code& ec) override {
    ec = {};
    if (buffer.size() == 0) return 0;
    if (!pending_.empty()) return take_pending(buffer);
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = call_error();
      return 0;
    }
  }

  std::size_t write_now(const ConstBuffers& buffers, error_code& ec) override {
    ec = {};
    if (buffers.count == 0) return 0;
    std::array<iovec, std::tuple_size_v<decltype(buffers.items)>> parts;  // the first `count` are set
    for (std::size_t i = 0; i < buffers.count; ++i)
      parts[i] = iovec{const_cast<void*>(buffers.items[i].data()), buffers.items[i].size()};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = buffers.count;
    for (;;) {
      const ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      ec = call_error();
      return 0;
    }
  }

  std::optional<DetachedSocket> detach() override {
    if (!pending_.empty() || !socket_.is_open()) return std::nullopt;
    error_code ec;
    const bool v6 = socket_.local_endpoint(ec).address().is_v6();
    if (ec) return std::nullopt;
    const int fd = socket_.release(ec);
    if (ec) return std::nullopt;
    return DetachedSocket{fd, v6};
  }

  void attach(DetachedSocket socket) override {
    error_code ec;
    socket_.assign(socket.v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), socket.fd, ec);
    if (ec) ::close(socket.fd);
  }

 private:
  asio::ip::tcp::socket socket_;
  std::shared_ptr<ProgressWatch> watch_;
  std::string pending_;
  bool send_shut_ = false;  // shutdown() ran
};

}  // namespace

std::shared_ptr<StreamImpl> plain_stream(asio::ip::tcp::socket socket) {
  return std::make_shared<PlainStream>(std::move(socket));
}

std::shared_ptr<StreamImpl> plain_stream(const asio::any_io_executor& executor, DetachedSocket detached) {
  asio::ip::tcp::socket socket(executor);
  error_code ec;
  socket.assign(detached.v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), detached.fd, ec);
  if (ec) {
    ::close(detached.fd);
    return nullptr;
  }
  return std::make_shared<PlainStream>(std::move(socket));
}

void teardown(boost::beast::role_type, AnyStream& stream, error_code& ec) {
  ec = {};
  stream.impl().close();
}

void beast_close_socket(AnyStream& stream) { stream.impl().close(); }

}  // namespace lumivane::web::transport

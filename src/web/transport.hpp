#pragma once
// Inside the server's transport (only its .cpp files include this): the connection's byte
// stream behind one small virtual interface, so the HTTP and WebSocket code is compiled once
// whatever carries the bytes (plain TCP now; TLS wraps the same interface).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "support/result.hpp"
#include "web/message.hpp"
#include "web/router.hpp"
#include "web/serve.hpp"
#include "web/tls.hpp"

namespace lumivane::web::transport {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(error_code)>;

// The buffers of one write, by value (up to 16; the rest waits for the next write).
struct ConstBuffers {
  std::array<asio::const_buffer, 16> items{};
  std::size_t count = 0;
  const asio::const_buffer* begin() const { return items.data(); }
  const asio::const_buffer* end() const { return items.data() + count; }
};

using Duration = std::chrono::steady_clock::duration;

// The completion condition of a write that offers all that is left of its buffers to each
// write_some. Asio's own conditions cap every call at 64 KiB, which splits a large answer into
// several system calls and, with no-delay on, sends a short segment after each.
struct WholeWrites {
  std::size_t operator()(const error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};
// Named, since a temporary must not be built inside a co_await expression.
inline constexpr WholeWrites kWholeWrites{};

class StreamImpl;

// Watches the rate of a body being read: at least `bytes` must arrive within every `window`
// (counted in steps of 1/64 of `bytes`, on the strict side). Fixed size, O(1) per arrival.
class RateWatch {
 public:
  using Clock = std::chrono::steady_clock;
  RateWatch(std::size_t bytes, Duration window, Clock::time_point start);

  void add(std::size_t n, Clock::time_point now);
  // The time by which more must have arrived: from then on, the last `window` would hold less
  // than `bytes`.
  Clock::time_point deadline() const;

 private:
  static constexpr std::size_t kSteps = 64;
  std::uint64_t step_;
  Duration window_;
  Clock::time_point start_;
  std::uint64_t total_ = 0;
  // When the total passed each of the last kSteps + 1 multiples of the step, by multiple.
  std::array<Clock::time_point, kSteps + 1> passed_{};
};

// Closes a stream when one read, or one write, stays pending longer than its limit: a peer
// that stops sending a body, or stops reading an answer, cannot hold the connection. One timer
// per stream, armed only while an operation under a limit is pending; an operation's start is
// one clock read, its end (when its handler is done with) one counter comparison.
class ProgressWatch : public std::enable_shared_from_this<ProgressWatch> {
 public:
  enum Direction { Read = 0, Write = 1 };

  // Ends the pending operation of its direction when it completes (or is dropped).
  class Token {
   public:
    Token(std::weak_ptr<ProgressWatch> watch, Direction d, std::uint64_t seq)
        : watch_(std::move(watch)), direction_(d), seq_(seq) {}
    Token(Token&&) noexcept = default;
    Token& operator=(Token&&) noexcept = default;
    ~Token();

   private:
    std::weak_ptr<ProgressWatch> watch_;
    Direction direction_;
    std::uint64_t seq_;
  };

  // `target` is closed on a stall; it owns this watch, so it outlives every timer callback.
  ProgressWatch(asio::any_io_executor executor, StreamImpl* target) : timer_(std::move(executor)), target_(target) {}

  void limit(Direction d, std::optional<Duration> limit);
  // Call when an operation starts; keep the token alive until its handler has run.
  Token begin(Direction d);

 private:
  struct Slot {
    std::optional<Duration> limit;
    bool pending = false;
    std::uint64_t seq = 0;
    std::chrono::steady_clock::time_point since{};
  };
  void end(Direction d, std::uint64_t seq);
  void arm();
  void check();

  Slot slots_[2];
  asio::steady_timer timer_;
  bool armed_ = false;
  StreamImpl* target_;
};

// A connection's TCP socket given up by its stream, to be served from another loop for a while.
struct DetachedSocket {
  int fd = -1;
  bool v6 = false;
};

class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  // How long one read or one write may stay pending before the stream is closed (pending
  // operations then end with operation_aborted); nullopt, the default, is no limit.
  virtual void limit_reads(std::optional<Duration> limit) = 0;
  virtual void limit_writes(std::optional<Duration> limit) = 0;
  virtual asio::any_io_executor executor() const = 0;
  virtual void read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void write_some(ConstBuffers buffers, IoHandler handler) = 0;
  // Ends the sending direction (TLS: close_notify first).
  virtual void shutdown(DoneHandler handler) = 0;
  // Closes at once; pending operations end with operation_aborted.
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // Puts bytes that were read too early back: the next reads give them first.
  virtual void unread(std::string bytes) = 0;
  // Reads what can be had without waiting (bytes put back first, then what the connection holds
  // now), so a request that has arrived whole is read without a turn of the loop. Fails with
  // would_block when nothing is there, and always where reading needs the loop (TLS records).
  virtual std::size_t read_now(asio::mutable_buffer, error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }
  // Writes what the connection takes without waiting (the bytes written; some or all), so a
  // write that fits does not cost a turn of the loop. Fails with would_block when it takes
  // nothing now, and always where writing needs the loop (TLS).
  virtual std::size_t write_now(const ConstBuffers&, error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }
  // Gives up the socket (the stream is closed meanwhile) so another loop can serve it; call with
  // no operation pending. Nothing for a stream that cannot move: TLS, or bytes put back that
  // only this object holds.
  virtual std::optional<DetachedSocket> detach() { return std::nullopt; }
  // Takes back a socket this stream detached.
  virtual void attach(DetachedSocket) {}
};

// A copyable handle to one connection's stream, usable as a Beast/Asio AsyncStream.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit AnyStream(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

  executor_type get_executor() const { return impl_->executor(); }
  StreamImpl& impl() const { return *impl_; }
  const std::shared_ptr<StreamImpl>& shared() const { return impl_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() != 0) {
        first = b;
        break;
      }
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<StreamImpl> impl, asio::mutable_buffer b) {
          impl->read_some(b, IoHandler(std::move(handler)));
        },
        token, impl_, first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    ConstBuffers bufs;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && bufs.count < bufs.items.size(); ++it) {
      asio::const_buffer b(*it);
      if (b.size() != 0) bufs.items[bufs.count++] = b;
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<StreamImpl> impl, ConstBuffers b) {
          impl->write_some(b, IoHandler(std::move(handler)));
        },
        token, impl_, bufs);
  }

 private:
  std::shared_ptr<StreamImpl> impl_;
};

// Ends the sending direction of `stream` (see StreamImpl::shutdown).
template <class Token>
auto async_shutdown(const AnyStream& stream, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [](auto handler, std::shared_ptr<StreamImpl> impl) { impl->shutdown(DoneHandler(std::move(handler))); }, token,
      stream.shared());
}

// Hooks Beast's WebSocket stream needs to close an AnyStream.
void teardown(boost::beast::role_type role, AnyStream& stream, error_code& ec);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, AnyStream& stream, TeardownHandler&& handler) {
  stream.impl().shutdown(DoneHandler(std::forward<TeardownHandler>(handler)));
}
void beast_close_socket(AnyStream& stream);

// A stream over an accepted TCP socket.
std::shared_ptr<StreamImpl> plain_stream(asio::ip::tcp::socket socket);
// A plain stream on `executor`'s loop over a detached socket; null (the socket closed) when it
// cannot be taken over.
std::shared_ptr<StreamImpl> plain_stream(const asio::any_io_executor& executor, DetachedSocket socket);

// A TLS stream over an accepted TCP socket, and its server handshake: the negotiated ALPN
// protocol ("" when none), or the handshake's error. The handshake is cut off after
// `limit`.
std::shared_ptr<StreamImpl> tls_stream(asio::ip::tcp::socket socket, std::shared_ptr<const TlsConfig> config);
boost::asio::awaitable<support::Result<std::string, error_code>> tls_handshake(std::shared_ptr<StreamImpl> stream,
                                                                               Duration limit);

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The descriptors of one serve task, kept so that a request can always be accepted and
// answered: long-lived uses that idle connections cannot make room for (WebSockets, and each
// HTTP/2 stream beyond a connection's first, which may come to hold a file or a provider
// connection) are admitted only while they leave the reserve free. Runs on the serve task's
// thread.
class DescriptorBudget {
 public:
  // `probe_fd` is a descriptor that stays open while serving (the listener); `make_room` closes
  // idle connections and says how many it closed. The descriptors open before serving began
  // are taken as the base.
  DescriptorBudget(std::size_t limit, std::size_t reserve, int probe_fd, std::function<std::size_t()> make_room);

  // True when the descriptors in use, the streams counted below and the reserve fit in the
  // limit; when not, idle connections are closed first and the answer is given after that. The
  // descriptors in use are at least the lowest free number, and at least the base and the open
  // connections (closed ones leave gaps below the lowest free number until they are reused).
  bool admits();
  // True when the descriptor numbered `fd`, just opened, eats into the reserve.
  bool short_at(std::size_t fd) const {
    return limit_ != SIZE_MAX && std::max(fd, base_ + connections_) + extra_streams_ + reserve_ >= limit_;
  }
  // An HTTP/2 stream beyond its connection's first opened, or closed.
  void stream_opened() { ++extra_streams_; }
  void stream_closed() { --extra_streams_; }
  // A connection accepted, or closed.
  void connection_opened() { ++connections_; }
  void connection_closed() { --connections_; }
  std::size_t reserve() const { return reserve_; }
  // How many descriptors the process has open (0 when it cannot tell).
  static std::size_t open_descriptors();

 private:
  bool fits() const;
  // The lowest free descriptor number; nullopt when none is free.
  std::optional<std::size_t> lowest_free() const;

  std::size_t limit_;
  std::size_t reserve_;
  int probe_fd_;
  std::function<std::size_t()> make_room_;
  std::size_t base_ = 0;
  std::size_t connections_ = 0;
  std::size_t extra_streams_ = 0;
};

// What the accept loop knows of a connection.
struct ConnectionState {
  // Set while the connection waits for a request: a fresh or idle keep-alive HTTP/1.1
  // connection, or an HTTP/2 connection with no open stream; the first to go when descriptors
  // run short.
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
  // The serve task's descriptors.
  std::shared_ptr<DescriptorBudget> descriptors;
};

// Shared by the HTTP/1.1 and HTTP/2 code.
// IMF-fixdate of now, written once a second.
std::string_view http_date();
// A response header field that can go out as it is (no CR, LF or NUL; a token-like name).
bool safe_field(std::string_view name, std::string_view value);
// Splits `req.target` into path and query (see connection.cpp); false for a target this
// server does not serve.
bool split_target(Request& req);
// "Failed to buffer the request body: {detail}"
std::string body_error_text(std::string_view detail);
// Runs the service; an exception becomes a 500 answer with its message.
boost::asio::awaitable<Response> call_service(Next service, Request req);
// That 500 answer, from a catch handler for the service's exception; a cancellation is rethrown.
Response failure_answer(const std::exception& e);

// The first bytes of every HTTP/2 connection.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves HTTP/2 on `stream` until the peer or the server ends the connection. Each stream
// becomes one Request to `service` and its Response goes back on that stream.
boost::asio::awaitable<void> serve_http2(AnyStream stream, SocketAddr peer, Next service,
                                         std::shared_ptr<ConnectionState> conn, ServeLimits limits);

// Completes the WebSocket handshake of `request` (adding `extra_headers` to the 101 answer)
// and runs `handler`.
boost::asio::awaitable<void> run_websocket(AnyStream stream, BeastRequest request, Headers extra_headers,
                                           SocketAddr peer, WebSocketHandler handler);

}  // namespace lumivane::web::transport

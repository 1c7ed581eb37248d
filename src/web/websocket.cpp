// WebSocket connections over the transport's stream.
#include "web/websocket.hpp"

#include <deque>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/task.hpp"
#include "support/text.hpp"
#include "web/transport.hpp"

namespace lumivane::web {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using transport::AnyStream;
using transport::error_code;
namespace asio = boost::asio;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// A longer incoming message (or frame) closes the connection with 1009.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

using runtime::rethrow_if_cancelled;
}  // namespace

// The connection's sending side: a queue of complete frames in front of the stream. Beast's
// own writes (the handshake answer, pongs, close frames) come in through write_some as a copy
// and complete at once; frames of ours are queued as they are, shared. One write is in flight
// at a time and takes every waiting frame (up to a write's 16 buffers), so a burst of small
// frames costs one system call, not one each, and no write waits for a turn of the event
// loop. Reads and the rest pass through. Runtime thread only.
class FrameQueue final : public transport::StreamImpl, public std::enable_shared_from_this<FrameQueue> {
 public:
  explicit FrameQueue(std::shared_ptr<StreamImpl> inner) : inner_(std::move(inner)), signal_(inner_->executor()) {
    signal_.expires_at(asio::steady_timer::time_point::max());
  }

  bool push(std::shared_ptr<const std::string> frame) {
    if (failed_) return false;
    if (frame->empty()) return true;
    // What waits behind the frame in flight (or the first one) is what the bound counts.
    const std::size_t front = frames_.empty() ? 0 : frames_.front()->size() - offset_;
    if (!frames_.empty() && queued_ - front + frame->size() > kMaxQueuedBytes) {
      fail();
      return false;
    }
    queued_ += frame->size();
    frames_.push_back(std::move(frame));
    kick();
    return true;
  }

  // True once everything queued has been written; false once the connection failed.
  asio::awaitable<bool> drained() {
    std::shared_ptr<FrameQueue> self = shared_from_this();
    while (!failed_ && !frames_.empty()) {
      auto [ec] = co_await signal_.async_wait(tuple_awaitable);
      (void)ec;
    }
    co_return !failed_;
  }

  void fail() {
    if (failed_) return;
    failed_ = true;
    frames_.clear();
    queued_ = 0;
    offset_ = 0;
    inner_->close();
    settle();
  }

  // ---- StreamImpl ----
  void limit_reads(std::optional<transport::Duration> limit) override { inner_->limit_reads(limit); }
  void limit_writes(std::optional<transport::Duration> limit) override { inner_->limit_writes(limit); }
  asio::any_io_executor executor() const override { return inner_->executor(); }
  void read_some(asio::mutable_buffer buffer, transport::IoHandler handler) override {
    inner_->read_some(buffer, std::move(handler));
  }
  void write_some(transport::ConstBuffers buffers, transport::IoHandler handler) override {
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    error_code ec;
    if (failed_) {
      ec = asio::error::broken_pipe;
      total = 0;
    } else {
      auto copy = std::make_shared<std::string>();
      copy->reserve(total);
      for (const auto& b : buffers) copy->append(static_cast<const char*>(b.data()), b.size());
      // A control frame is never refused for the bound: it is small, and the protocol needs it.
      queued_ += copy->size();
      frames_.push_back(std::move(copy));
      kick();
    }
    asio::post(inner_->executor(), asio::append(std::move(handler), ec, total));
  }
  void shutdown(transport::DoneHandler handler) override {
    if (failed_ || frames_.empty()) {
      inner_->shutdown(std::move(handler));
      return;
    }
    // Boost 1.81's move assignment of a completion handler recurses without end: emplaced.
    shutdown_.emplace(std::move(handler));
  }
  void close() override {
    fail();
  }
  bool is_open() const override { return inner_->is_open(); }
  void unread(std::string bytes) override { inner_->unread(std::move(bytes)); }

 private:
  void kick() {
    if (writing_ || failed_ || frames_.empty()) return;
    transport::ConstBuffers bufs;
    std::size_t skip = offset_;
    for (const auto& f : frames_) {
      if (bufs.count == bufs.items.size()) break;
      bufs.items[bufs.count++] = asio::buffer(f->data() + skip, f->size() - skip);
      skip = 0;
    }
    writing_ = true;
    std::shared_ptr<FrameQueue> self = shared_from_this();
    inner_->write_some(bufs, [self](error_code ec, std::size_t n) { self->written(ec, n); });
  }

  void written(error_code ec, std::size_t n) {
    writing_ = false;
    if (failed_) return;
    if (ec) {
      fail();
      return;
    }
    queued_ -= n;
    while (n != 0 && !frames_.empty()) {
      const std::size_t left = frames_.front()->size() - offset_;
      if (n < left) {
        offset_ += n;
        n = 0;
      } else {
        n -= left;
        offset_ = 0;
        frames_.pop_front();
      }
    }
    if (frames_.empty()) {
      settle();
      return;
    }
    kick();
  }

  // Wakes whoever waits for the queue to empty (or to fail) and finishes a deferred shutdown.
  void settle() {
    signal_.cancel();
    if (shutdown_) {
      transport::DoneHandler handler = std::move(*shutdown_);
      shutdown_.reset();
      if (failed_)
        asio::post(inner_->executor(), asio::append(std::move(handler), error_code(asio::error::broken_pipe)));
      else
        inner_->shutdown(std::move(handler));
    }
  }

  std::shared_ptr<StreamImpl> inner_;
  std::deque<std::shared_ptr<const std::string>> frames_;
  std::size_t offset_ = 0;  // bytes of the front frame already written
  std::size_t queued_ = 0;  // bytes not yet written
  bool writing_ = false;
  bool failed_ = false;
  std::optional<transport::DoneHandler> shutdown_;  // a shutdown waiting for the queue to empty
  asio::steady_timer signal_;
};

struct WebSocket::Impl {
  Impl(std::shared_ptr<FrameQueue> q, SocketAddr p) : ws(AnyStream(q)), out(std::move(q)), peer(p) {}
  websocket::stream<AnyStream> ws;
  std::shared_ptr<FrameQueue> out;
  SocketAddr peer;
  beast::flat_buffer read_buffer;
};

boost::asio::awaitable<std::optional<WsMessage>> WebSocket::receive() {
  std::shared_ptr<Impl> impl = impl_;
  auto [ec, n] = co_await impl->ws.async_read(impl->read_buffer, tuple_awaitable);
  if (ec) {
    co_await rethrow_if_cancelled(ec);
    co_return std::nullopt;
  }
  WsMessage m;
  m.binary = !impl->ws.got_text();
  m.data = beast::buffers_to_string(impl->read_buffer.data());
  impl->read_buffer.consume(impl->read_buffer.size());
  co_return m;
}

namespace {
std::shared_ptr<const std::string> make_frame(std::string_view payload, bool text) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  frame.push_back(static_cast<char>(0x80 | (text ? 0x1 : 0x2)));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xff));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  frame.append(payload);
  return std::make_shared<const std::string>(std::move(frame));
}

boost::asio::awaitable<bool> send_frame(std::shared_ptr<WebSocket::Impl> impl, std::shared_ptr<const std::string> frame) {
  if (!impl->ws.is_open() || !impl->out->push(std::move(frame))) co_return false;
  co_return co_await impl->out->drained();
}
}  // namespace

std::shared_ptr<const std::string> text_frame(std::string_view payload) { return make_frame(payload, true); }

boost::asio::awaitable<bool> WebSocket::send_text(std::string text) {
  return send_frame(impl_, make_frame(text, true));
}

boost::asio::awaitable<bool> WebSocket::send_text(std::shared_ptr<const std::string> text) {
  return send_frame(impl_, make_frame(*text, true));
}

bool WebSocket::queue_frame(std::shared_ptr<const std::string> frame) {
  if (!impl_->ws.is_open()) return false;
  return impl_->out->push(std::move(frame));
}

boost::asio::awaitable<bool> WebSocket::flush() {
  std::shared_ptr<Impl> impl = impl_;
  co_return co_await impl->out->drained();
}

boost::asio::awaitable<void> WebSocket::close(std::uint16_t code) {
  std::shared_ptr<Impl> impl = impl_;
  if (!impl->ws.is_open()) co_return;
  auto [ec] = co_await impl->ws.async_close(websocket::close_reason(code), tuple_awaitable);
  if (ec) co_await rethrow_if_cancelled(ec);
}

void WebSocket::abort() { impl_->out->fail(); }

bool WebSocket::is_open() const { return impl_->ws.is_open(); }

const SocketAddr& WebSocket::peer() const { return impl_->peer; }

namespace {
bool header_has_token(const Request& req, std::string_view name, std::string_view token) {
  for (std::string_view value : req.headers.get_all(name)) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view part = value.substr(0, comma);
      part = support::trim_ows(part);
      if (lumivane::http::iequals(part, token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}
}  // namespace

std::optional<Response> websocket_rejection(const Request& req) {
  if (req.method != "GET") return Response::text(405, "A WebSocket upgrade must be a GET request");
  if (!header_has_token(req, "connection", "upgrade"))
    return Response::text(400, "The Connection header does not include 'upgrade'");
  if (!header_has_token(req, "upgrade", "websocket"))
    return Response::text(400, "The Upgrade header does not include 'websocket'");
  if (req.header("sec-websocket-version").value_or("") != "13")
    return Response::text(400, "The Sec-WebSocket-Version header is not '13'");
  if (req.header("sec-websocket-key").value_or("").empty())
    return Response::text(400, "The Sec-WebSocket-Key header is missing");
  return std::nullopt;
}

Response websocket_upgrade(WebSocketHandler handler) {
  Response r;
  r.status = 101;
  r.extras().websocket = std::move(handler);
  return r;
}

namespace transport {

boost::asio::awaitable<void> run_websocket(AnyStream stream, BeastRequest request, Headers extra_headers,
                                           SocketAddr peer, WebSocketHandler handler) {
  auto impl = std::make_shared<WebSocket::Impl>(std::make_shared<FrameQueue>(stream.shared()), peer);
  impl->ws.set_option(websocket::stream_base::decorator([extra_headers](websocket::response_type& r) {
    for (const auto& [name, value] : extra_headers) {
      if (lumivane::http::iequals(name, "content-length") || lumivane::http::iequals(name, "connection") ||
          lumivane::http::iequals(name, "upgrade") || lumivane::http::iequals(name, "transfer-encoding"))
        continue;
      bool safe = !name.empty();
      for (char c : value) safe = safe && c != '\r' && c != '\n' && c != '\0';
      if (safe) r.insert(name, value);
    }
  }));
  impl->ws.read_message_max(kMaxMessage);
  // Every message goes out as one frame (Beast would otherwise split long ones).
  impl->ws.auto_fragment(false);
  auto [ec] = co_await impl->ws.async_accept(request, tuple_awaitable);
  if (ec) {
    impl->ws.next_layer().impl().close();
    co_return;
  }
  bool failed = false;
  try {
    co_await handler(WebSocket(impl));
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(e)) {
      impl->ws.next_layer().impl().close();
      throw;
    }
    failed = true;
  }
  if (!failed && impl->ws.is_open()) {
    auto [cec] = co_await impl->ws.async_close(websocket::close_code::normal, tuple_awaitable);
    (void)cec;
  }
  impl->ws.next_layer().impl().close();
}

}  // namespace transport

}  // namespace lumivane::web

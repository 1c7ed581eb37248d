// HTTP/2 on one connection, on nghttp2. The session lives on the connection's coroutine: a
// reader feeds it the bytes that arrive, a writer sends what it has to say, and each request
// stream runs as a task of its own that turns the stream into the same Request and Response
// that HTTP/1.1 uses, so routes and layers cannot tell the two apart.
//
// Flow control is what carries back-pressure both ways. Incoming: a request body is only
// taken off the stream's window once a handler reads it, so an unread body holds at most one
// window (64 KiB) per stream. Outgoing: the body of a response goes out only as fast as the
// peer opens its windows; a streamed body asks its producer for the next piece only when the
// previous one has been taken.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/task.hpp"
#include "support/text.hpp"
#include "web/transport.hpp"

namespace lumivane::web::transport {

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Advertised in SETTINGS; the peer may open no more streams at once.
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// The request header list, counted as HTTP/2 counts it (name + value + 32 per field); a longer
// one is answered 431.
constexpr std::size_t kMaxHeaderList = 64 * 1024;
// Decoding header blocks costs the runtime thread time in proportion to the decoded bytes, which
// HPACK lets a peer multiply (a one-byte reference stands for a whole table entry). A peer that
// sends more oversize header lists than these, one header block decoding past the cut, or more
// decoded header bytes than the connection's budget is told ENHANCE_YOUR_CALM and the
// connection ends.
constexpr std::size_t kOversizeListsTolerated = 2;
constexpr std::size_t kHeaderBlockCut = 4 * kMaxHeaderList;
// The budget: this much at once, refilled at this rate per second.
constexpr std::size_t kHeaderBudget = 16 * 1024 * 1024;
constexpr std::size_t kHeaderBudgetPerSecond = 1024 * 1024;
// Handlers of one connection that may run at once, streams the peer has reset included.
constexpr std::size_t kMaxLiveHandlers = 2 * kMaxConcurrentStreams;
constexpr std::size_t kReadBuffer = 16 * 1024;
// What one write gathers from the session at most.
constexpr std::size_t kWriteGather = 64 * 1024;
// How long the end of a connection waits for the peer to close after the last frame; also how
// long, and how much of, a request body that nobody reads is taken in and dropped after the
// answer, so that the client sees its answer end normally instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

// Wakes one waiting coroutine; a notify() that comes first is kept for the next wait.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor) : timer_(executor) {}

  void notify() {
    notified_ = true;
    if (waiting_) timer_.cancel();
  }

  // True once notified; false when `limit` passed first.
  boost::asio::awaitable<bool> wait(std::optional<Clock::duration> limit = std::nullopt) {
    if (!notified_) {
      if (limit)
        timer_.expires_after(*limit);
      else
        timer_.expires_at(Clock::time_point::max());
      waiting_ = true;
      auto [ec] = co_await timer_.async_wait(tuple_awaitable);
      waiting_ = false;
      co_await runtime::rethrow_if_cancelled(ec);
    }
    const bool notified = notified_;
    notified_ = false;
    co_return notified;
  }

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
  bool waiting_ = false;
};

class H2Body;

// A header name HTTP/2 can carry (a token; it goes out in lower case).
bool token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

struct H2Stream {
  H2Stream(std::int32_t stream_id, const asio::any_io_executor& executor)
      : id(stream_id), body_signal(executor), taken(executor) {}

  const std::int32_t id;

  // The request head, as it arrives.
  std::string method, path, authority;
  bool has_authority = false;
  Headers headers;
  std::string cookie;
  std::size_t header_bytes = 0;
  bool header_list_too_long = false;
  // From the head, for the body reader.
  std::optional<std::uint64_t> declared_length;
  bool expects_continue = false;
  // Counted as open from the complete head until the stream closes.
  bool open = false;

  // The request body: taken off the window only while a handler reads it.
  std::string body;
  std::size_t unconsumed = 0;
  bool body_complete = false;
  bool body_reading = false;
  std::size_t body_limit = 0;
  std::optional<RateWatch> body_rate;  // while a handler reads it
  bool body_over_limit = false;
  bool body_dropped = false;  // no longer kept (over the limit, or answered without it)
  Signal body_signal;
  // After the answer: the rest of the body is taken in and dropped, for a while.
  bool draining = false;
  std::size_t drained = 0;
  bool drain_over = false;
  bool response_done = false;  // the answer's last frame went out

  // The response body as the session takes it.
  enum class Kind { none, fixed, streamed } kind = Kind::none;
  Response response;
  std::string_view fixed;
  std::string piece;
  std::size_t piece_offset = 0;
  std::uint64_t sent = 0;
  bool producer_done = false;
  bool producer_failed = false;
  bool deferred = false;
  bool body_sent = false;
  Clock::time_point last_progress{};
  Signal taken;  // a piece, or the fixed body, was taken whole; or the stream closed
  bool pumping = false;
  runtime::TaskHandle task;

  bool closed = false;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(AnyStream stream, SocketAddr peer, Next service, std::shared_ptr<ConnectionState> conn,
               ServeLimits limits)
      : stream_(std::move(stream)),
        peer_(peer),
        service_(std::move(service)),
        conn_(std::move(conn)),
        limits_(limits),
        executor_(stream_.get_executor()),
        wake_(executor_),
        idle_(executor_),
        linger_(executor_) {}

  ~H2Connection() { end_session(); }

  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  bool start();
  boost::asio::awaitable<void> read_loop();
  static boost::asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> self);
  // Ends the session: every stream counts as closed (their producers are dropped).
  void end_session();
  // Waits for the handlers still running; aborts them when this wait is aborted.
  boost::asio::awaitable<void> join_handlers();
  void abort_handlers();
  void close_stream() { stream_.impl().close(); }
  void wake() { wake_.notify(); }

  nghttp2_session* session() const { return session_; }
  const ServeLimits& limits() const { return limits_; }

  // The handler's side of a request body (see H2Body).
  void consume(H2Stream& s, std::size_t n);
  void reset(H2Stream& s, std::uint32_t code);
  void start_drain(H2Stream& s);
  void end_drain(H2Stream& s);
  void send_continue(H2Stream& s);

 private:
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user);

  H2Stream* stream_of(std::int32_t id) const {
    return session_ ? static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_, id)) : nullptr;
  }
  void dispatch(const std::shared_ptr<H2Stream>& s);
  // Counts one decoded header field against the bounds above; false when the connection has to
  // end (ENHANCE_YOUR_CALM is then on its way and no more input is taken).
  bool count_header(std::size_t bytes);
  void opened(H2Stream& s);
  void closed(H2Stream& s);
  void update_idle();

  static boost::asio::awaitable<void> stream_task(std::shared_ptr<H2Connection> self, std::shared_ptr<H2Stream> s,
                                                  Request req, std::shared_ptr<H2Body> body,
                                                  std::optional<Response> preset, bool head);
  boost::asio::awaitable<void> respond(std::shared_ptr<H2Stream> s, Response res, bool head);
  boost::asio::awaitable<void> pump(std::shared_ptr<H2Stream> s);
  boost::asio::awaitable<bool> wait_taken(std::shared_ptr<H2Stream> s);
  void resume(H2Stream& s);

  AnyStream stream_;
  SocketAddr peer_;
  Next service_;
  std::shared_ptr<ConnectionState> conn_;
  ServeLimits limits_;
  asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  // Streams between their first header and their close.
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  // Handlers still running, by stream.
  std::map<std::int32_t, runtime::TaskHandle> handlers_;
  std::size_t open_streams_ = 0;
  bool reading_done_ = false;
  // The header block being decoded (blocks never interleave on a connection), and what the
  // connection has decoded so far.
  std::size_t block_bytes_ = 0;
  bool block_oversize_ = false;
  std::size_t oversize_lists_ = 0;
  double header_budget_ = static_cast<double>(kHeaderBudget);
  Clock::time_point budget_at_ = Clock::now();
  bool calmed_ = false;
  Signal wake_;
  asio::steady_timer idle_;
  asio::steady_timer linger_;
};

// A request body read from its stream when the handler asks.
class H2Body final : public BodySource {
 public:
  H2Body(std::weak_ptr<H2Connection> connection, std::shared_ptr<H2Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  boost::asio::awaitable<BodyRead> read(std::size_t limit) override {
    if (outcome_) co_return *outcome_;
    BodyRead r;
    if (expired_) {
      r.rejection = Rejection{400, body_error_text("the request has already been answered")};
      co_return r;
    }
    H2Stream& s = *stream_;
    std::shared_ptr<H2Connection> c = connection_.lock();
    if ((s.declared_length && *s.declared_length > limit) || s.body.size() > limit) {
      drop(s);
      co_return finish(413, std::string(kBodyLimitText));
    }
    if (!s.body_complete) {
      if (s.closed || !c || !c->session()) co_return finish(400, body_error_text("the stream was closed"));
      s.body_reading = true;
      s.body_limit = limit;
      const ServeLimits limits = c->limits();
      s.body_rate.emplace(limits.min_body_bytes, limits.min_body_window, Clock::now());
      if (s.expects_continue) c->send_continue(s);
      if (s.unconsumed != 0) {
        s.body_rate->add(s.unconsumed, Clock::now());
        c->consume(s, s.unconsumed);
        s.unconsumed = 0;
      }
      const Duration limit_time = limits.progress_timeout;
      c.reset();  // the wait below must not keep the connection alive
      while (!s.body_complete) {
        if (s.body_over_limit) co_return finish(413, std::string(kBodyLimitText));
        if (s.closed) co_return finish(400, body_error_text("the stream was closed"));
        // Each wait lasts the progress limit at most, and no longer than the body's minimum
        // rate allows.
        const Duration rate_left = std::max(Duration::zero(), s.body_rate->deadline() - Clock::now());
        if (!co_await s.body_signal.wait(std::min(limit_time, rate_left))) {
          if (auto conn = connection_.lock()) conn->reset(s, NGHTTP2_CANCEL);
          co_return finish(400, body_error_text("the client sent no more of it in time"));
        }
      }
      if (s.body_over_limit) co_return finish(413, std::string(kBodyLimitText));
    }
    r.data = std::move(s.body);
    s.body.clear();
    s.body_dropped = true;
    outcome_ = r;
    co_return r;
  }

  void expire() { expired_ = true; }

 private:
  static void drop(H2Stream& s) {
    s.body_dropped = true;
    s.body.clear();
    s.body.shrink_to_fit();
  }

  BodyRead finish(int status, std::string text) {
    drop(*stream_);
    BodyRead r;
    r.rejection = Rejection{status, std::move(text)};
    outcome_ = r;
    return r;
  }

  std::weak_ptr<H2Connection> connection_;
  std::shared_ptr<H2Stream> stream_;
  std::optional<BodyRead> outcome_;
  bool expired_ = false;
};

// ---- the session ----------------------------------------------------------------------------

bool H2Connection::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Request bodies leave the windows only as handlers read them. nghttp2's own defences
  // (against floods of resets, CONTINUATION frames, SETTINGS and PINGs) stay at their defaults.
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  // No SETTINGS_ENABLE_CONNECT_PROTOCOL: WebSocket stays on HTTP/1.1 connections.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderList)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  update_idle();
  return true;
}

void H2Connection::end_session() {
  idle_.cancel();
  linger_.cancel();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    if (s->open) {
      s->open = false;
      if (open_streams_ > 1 && conn_ && conn_->descriptors) conn_->descriptors->stream_closed();
      --open_streams_;
    }
    s->closed = true;
    s->body_signal.notify();
    s->taken.notify();
    if (s->pumping) s->task.abort();
  }
  if (session_) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
  if (conn_) conn_->waiting_since.reset();
}

boost::asio::awaitable<void> H2Connection::join_handlers() {
  struct AbortRest {
    H2Connection* self;
    ~AbortRest() { self->abort_handlers(); }
  } abort_rest{this};
  while (!handlers_.empty()) {
    auto [id, task] = *handlers_.begin();
    co_await task.join();
    handlers_.erase(id);
  }
}

void H2Connection::abort_handlers() {
  const auto handlers = handlers_;
  for (const auto& [id, task] : handlers) task.abort();
}

boost::asio::awaitable<void> H2Connection::read_loop() {
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReadBuffer]);
  for (;;) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.get(), kReadBuffer), tuple_awaitable);
    if (ec) {
      co_await runtime::rethrow_if_cancelled(ec);
      break;
    }
    // A session that has said its last word takes nothing more; the peer's bytes are dropped
    // until it closes.
    if (!session_ || calmed_ || !nghttp2_session_want_read(session_)) continue;
    const ssize_t rv = nghttp2_session_mem_recv(session_, buffer.get(), n);
    wake();
    if (rv < 0) break;  // a broken connection; nghttp2 has queued its GOAWAY when it could
  }
  reading_done_ = true;
  wake();
}

boost::asio::awaitable<void> H2Connection::write_loop(std::shared_ptr<H2Connection> self) {
  std::string out;
  for (;;) {
    if (!self->session_) break;
    out.clear();
    while (out.size() < kWriteGather) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        // Nothing more can be sent on this session.
        self->close_stream();
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      auto [ec, written] = co_await asio::async_write(self->stream_, asio::buffer(out), kWholeWrites, tuple_awaitable);
      if (ec) {
        co_await runtime::rethrow_if_cancelled(ec);
        self->close_stream();
        co_return;
      }
      continue;
    }
    if (self->reading_done_) break;
    if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) {
      // The session is over (GOAWAY both ways, or ours after the idle time): the peer has a
      // moment to close its end, then the connection is closed anyway.
      self->linger_.expires_after(kLingerTime);
      self->linger_.async_wait([weak = std::weak_ptr<H2Connection>(self)](error_code ec) {
        if (auto c = weak.lock(); c && !ec) c->close_stream();
      });
      co_return;
    }
    // An idle connection keeps no large buffer.
    if (out.capacity() > kReadBuffer) std::string().swap(out);
    co_await self->wake_.wait();
  }
}

void H2Connection::update_idle() {
  if (open_streams_ != 0) {
    conn_->waiting_since.reset();
    idle_.cancel();
    return;
  }
  conn_->waiting_since = Clock::now();
  idle_.expires_after(limits_.head_timeout);
  idle_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self || ec || self->open_streams_ != 0 || !self->session_) return;
    // No stream for the whole idle time: say goodbye.
    nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
    self->wake();
  });
}

void H2Connection::opened(H2Stream& s) {
  if (s.open) return;
  s.open = true;
  ++open_streams_;
  if (open_streams_ == 1)
    update_idle();
  else if (conn_->descriptors)
    conn_->descriptors->stream_opened();
}

void H2Connection::closed(H2Stream& s) {
  s.closed = true;
  s.body_signal.notify();
  s.taken.notify();
  // A client that resets a streamed answer is gone: its producer is dropped where it waits.
  if (s.pumping) s.task.abort();
  if (s.open) {
    s.open = false;
    if (open_streams_ > 1 && conn_->descriptors) conn_->descriptors->stream_closed();
    if (--open_streams_ == 0) update_idle();
  }
}

void H2Connection::consume(H2Stream& s, std::size_t n) {
  if (!session_ || s.closed || n == 0) return;
  nghttp2_session_consume_stream(session_, s.id, n);
  wake();
}

void H2Connection::reset(H2Stream& s, std::uint32_t code) {
  if (!session_ || s.closed) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
  wake();
}

void H2Connection::start_drain(H2Stream& s) {
  if (s.closed || s.body_complete || s.draining) return;
  s.draining = true;
  s.body_dropped = true;
  s.body.clear();
  s.body.shrink_to_fit();
  consume(s, s.unconsumed);
  s.unconsumed = 0;
}

void H2Connection::end_drain(H2Stream& s) {
  s.drain_over = true;
  if (s.response_done && !s.body_complete) reset(s, NGHTTP2_NO_ERROR);
}

void H2Connection::send_continue(H2Stream& s) {
  if (!session_ || s.closed) return;
  static const char kStatus[] = ":status";
  static const char kContinue[] = "100";
  nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(kStatus)),
                reinterpret_cast<std::uint8_t*>(const_cast<char*>(kContinue)), sizeof kStatus - 1, sizeof kContinue - 1,
                NGHTTP2_NV_FLAG_NONE};
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, &nv, 1, nullptr);
  wake();
}

// ---- callbacks ------------------------------------------------------------------------------

bool H2Connection::count_header(std::size_t bytes) {
  if (calmed_) return false;
  block_bytes_ += bytes;
  if (block_bytes_ > kMaxHeaderList && !block_oversize_) {
    block_oversize_ = true;
    ++oversize_lists_;
  }
  header_budget_ -= static_cast<double>(bytes);
  if (oversize_lists_ <= kOversizeListsTolerated && block_bytes_ <= kHeaderBlockCut && header_budget_ >= 0) return true;
  calmed_ = true;
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  wake();
  return false;
}

int H2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  self->block_bytes_ = 0;
  self->block_oversize_ = false;
  // The budget refills with time, once per block.
  const auto now = Clock::now();
  self->header_budget_ =
      std::min(static_cast<double>(kHeaderBudget),
               self->header_budget_ + std::chrono::duration<double>(now - self->budget_at_).count() *
                                          static_cast<double>(kHeaderBudgetPerSecond));
  self->budget_at_ = now;
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<H2Stream>(frame->hd.stream_id, self->executor_);
  nghttp2_session_set_stream_user_data(self->session_, s->id, s.get());
  self->streams_[s->id] = std::move(s);
  return 0;
}

int H2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                            const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  // Every decoded field counts, trailers included; past the bounds nothing more is decoded.
  if (!self->count_header(namelen + valuelen + 32)) return NGHTTP2_ERR_PAUSE;
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
  H2Stream* s = self->stream_of(frame->hd.stream_id);
  if (!s) return 0;
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > kMaxHeaderList) {
    s->header_list_too_long = true;
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->method = v;
  } else if (n == ":path") {
    s->path = v;
  } else if (n == ":authority") {
    s->authority = v;
    s->has_authority = true;
  } else if (!n.empty() && n.front() == ':') {
    // :scheme (and :protocol, never announced); nothing here needs them
  } else if (n == "cookie") {
    // HTTP/2 may split the cookie header; handlers see it as one, as over HTTP/1.1.
    if (!s->cookie.empty()) s->cookie += "; ";
    s->cookie += v;
  } else {
    s->headers.add(std::string(n), std::string(v));
  }
  return 0;
}

int H2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<H2Stream> s = it->second;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (end_stream) s->body_complete = true;
    self->dispatch(s);
    return 0;
  }
  if (end_stream) {
    s->body_complete = true;
    s->body_signal.notify();
  }
  return 0;
}

int H2Connection::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                     const std::uint8_t* data, std::size_t len, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  // The connection's window is reopened at once: an unread body holds only its own stream.
  nghttp2_session_consume_connection(session, len);
  H2Stream* s = self->stream_of(stream_id);
  if (!s) {
    nghttp2_session_consume_stream(session, stream_id, len);
    return 0;
  }
  if (s->draining) {
    nghttp2_session_consume_stream(session, stream_id, len);
    s->drained += len;
    if (s->drained > kLingerBytes && !s->drain_over) self->end_drain(*s);
    return 0;
  }
  if (s->body_dropped) return 0;
  if (s->body_reading && s->body.size() + len > s->body_limit) {
    s->body_over_limit = true;
    s->body_dropped = true;
    s->body.clear();
    s->body_signal.notify();
    return 0;
  }
  s->body.append(reinterpret_cast<const char*>(data), len);
  if (s->body_reading) {
    nghttp2_session_consume_stream(session, stream_id, len);
    if (s->body_rate) s->body_rate->add(len, Clock::now());
  } else
    s->unconsumed += len;
  s->body_signal.notify();
  return 0;
}

int H2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
    return 0;
  H2Stream* s = self->stream_of(frame->hd.stream_id);
  if (!s) return 0;
  s->response_done = true;
  // The answer is complete while the client is still sending a body nobody reads, and the
  // while for taking it in is over: the client may stop (a reset without error, as HTTP/2
  // provides for this case).
  if (!s->body_complete && s->drain_over)
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

int H2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<H2Stream> s = std::move(it->second);
  self->streams_.erase(it);
  self->closed(*s);
  return 0;
}

ssize_t H2Connection::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  if (s->kind == H2Stream::Kind::fixed) {
    const std::size_t n = std::min(length, s->fixed.size());
    std::memcpy(buf, s->fixed.data(), n);
    s->fixed.remove_prefix(n);
    s->last_progress = Clock::now();
    if (s->fixed.empty()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      s->body_sent = true;
      s->taken.notify();
    }
    return static_cast<ssize_t>(n);
  }
  const std::optional<std::uint64_t>& expected = s->response.stream_length();
  if (s->piece_offset < s->piece.size()) {
    const std::size_t n = std::min(length, s->piece.size() - s->piece_offset);
    if (expected && s->sent + n > *expected) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::memcpy(buf, s->piece.data() + s->piece_offset, n);
    s->piece_offset += n;
    s->sent += n;
    s->last_progress = Clock::now();
    if (s->piece_offset == s->piece.size()) {
      s->piece.clear();
      s->piece_offset = 0;
      s->taken.notify();
    }
    return static_cast<ssize_t>(n);
  }
  // The body ends with an error (or shorter than announced): the stream is reset with
  // INTERNAL_ERROR, the HTTP/2 form of an answer cut off.
  if (s->producer_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (s->producer_done) {
    if (expected && s->sent != *expected) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    s->body_sent = true;
    return 0;
  }
  s->deferred = true;
  return NGHTTP2_ERR_DEFERRED;
}

// ---- requests and responses -------------------------------------------------------------------

void H2Connection::dispatch(const std::shared_ptr<H2Stream>& s) {
  opened(*s);
  // Each stream beyond the first may come to hold a descriptor: it must leave the reserve free
  // (the client may try it again later).
  const bool over_budget = open_streams_ > 1 && conn_->descriptors && !conn_->descriptors->admits();
  if (handlers_.size() >= kMaxLiveHandlers || over_budget) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  Request req;
  std::optional<Response> preset;
  if (s->header_list_too_long) {
    preset = Response::empty(431);
  } else {
    // The host the request was sent to is :authority; a Host header that says otherwise makes
    // the request malformed. Without :authority, Host (at most one) stands for it.
    std::vector<std::string_view> hosts = s->headers.get_all("host");
    std::optional<std::string> host;
    if (s->has_authority) {
      for (std::string_view h : hosts)
        if (h != s->authority) {
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
          return;
        }
      host = s->authority;
    } else if (hosts.size() > 1) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
      return;
    } else if (hosts.size() == 1) {
      host = std::string(hosts.front());
    }
    s->headers.erase("host");
    if (host) s->headers.add("host", std::move(*host));
    if (!s->cookie.empty()) s->headers.add("cookie", std::move(s->cookie));
    if (auto cl = s->headers.get("content-length")) {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
      if (ec == std::errc() && end == cl->data() + cl->size()) s->declared_length = v;
    }
    if (auto expect = s->headers.get("expect")) s->expects_continue = lumivane::http::iequals(*expect, "100-continue");
    req.method = std::move(s->method);
    req.target = std::move(s->path);
    req.headers = std::move(s->headers);
    req.peer = peer_;
    if (req.target.empty() || req.target.front() != '/' || !split_target(req)) preset = Response::empty(400);
  }
  const bool head = req.method == "HEAD";
  auto body = std::make_shared<H2Body>(weak_from_this(), s);
  req.body = body;
  runtime::TaskHandle task = runtime::spawn(
      executor_, stream_task(shared_from_this(), s, std::move(req), std::move(body), std::move(preset), head));
  s->task = task;
  if (!task.finished()) handlers_.emplace(s->id, std::move(task));
}

boost::asio::awaitable<void> H2Connection::stream_task(std::shared_ptr<H2Connection> self, std::shared_ptr<H2Stream> s,
                                                       Request req, std::shared_ptr<H2Body> body,
                                                       std::optional<Response> preset, bool head) {
  struct Leave {
    H2Connection* self;
    std::int32_t id;
    ~Leave() { self->handlers_.erase(id); }
  } leave{self.get(), s->id};
  Response res;
  if (preset)
    res = std::move(*preset);
  else
    res = co_await call_service(self->service_, std::move(req));
  body->expire();
  // A client that went away meanwhile gets nothing; a streamed answer's producer is dropped
  // without being called.
  if (s->closed || !self->session_) co_return;
  const auto drain_until = Clock::now() + kLingerTime;
  self->start_drain(*s);
  co_await self->respond(s, std::move(res), head);
  while (!s->closed && !s->body_complete && !s->drain_over) {
    const auto now = Clock::now();
    if (now >= drain_until) {
      self->end_drain(*s);
      break;
    }
    co_await s->body_signal.wait(drain_until - now);
  }
}

boost::asio::awaitable<void> H2Connection::respond(std::shared_ptr<H2Stream> s, Response res, bool head) {
  if (res.is_websocket()) res = Response::text(400, "Expected a WebSocket upgrade request");
  if (res.status < 200 || res.status > 999) res = Response::empty(500);
  const bool bodiless = res.status == 204 || res.status == 304;

  // Header names go out in lower case; fields that only mean something to an HTTP/1.1
  // connection never do.
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(res.headers.size() + 3);
  for (const auto& [name, value] : res.headers) {
    if (!safe_field(name, value) || !token(name)) continue;
    std::string lower = support::to_lower_ascii(name);
    if (lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive" || lower == "upgrade" ||
        lower == "proxy-connection" || lower == "te" || lower == "content-length")
      continue;
    fields.emplace_back(std::move(lower), std::string(support::trim_ows(value)));
  }
  if (!res.headers.contains("date")) fields.emplace_back("date", std::string(http_date()));
  std::optional<std::uint64_t> length;
  if (res.stream)
    length = res.stream_length();
  else if (!bodiless)
    length = res.body_view().size();
  if (length && !bodiless) fields.emplace_back("content-length", std::to_string(*length));

  const std::string status = std::to_string(res.status);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 1);
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", status));
  for (const auto& [n, v] : fields) nva.push_back(nv(n, v));

  s->response = std::move(res);
  if (head || bodiless)
    s->kind = H2Stream::Kind::none;
  else if (s->response.stream)
    s->kind = H2Stream::Kind::streamed;
  else if (!s->response.body_view().empty())
    s->kind = H2Stream::Kind::fixed;
  if (s->kind != H2Stream::Kind::streamed) s->response.stream = nullptr;  // never called
  s->fixed = s->response.body_view();
  s->last_progress = Clock::now();

  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = read_body;
  const int rv = nghttp2_submit_response(session_, s->id, nva.data(), nva.size(),
                                         s->kind == H2Stream::Kind::none ? nullptr : &provider);
  wake();
  if (rv != 0) {
    reset(*s, NGHTTP2_INTERNAL_ERROR);
    co_return;
  }
  if (s->kind == H2Stream::Kind::none) co_return;
  if (s->kind == H2Stream::Kind::streamed) {
    co_await pump(std::move(s));
    co_return;
  }
  // A fixed body: watched until the session has taken it, so a peer that opens no window
  // cannot hold the stream for ever.
  if (!co_await wait_taken(s)) reset(*s, NGHTTP2_CANCEL);
}

// Waits until what the stream has to send was taken, or the stream closed; false when the
// peer took nothing of it for the progress limit.
boost::asio::awaitable<bool> H2Connection::wait_taken(std::shared_ptr<H2Stream> s) {
  for (;;) {
    const bool pending = s->kind == H2Stream::Kind::fixed ? !s->body_sent : s->piece_offset < s->piece.size();
    if (s->closed || !pending) co_return true;
    const auto deadline = s->last_progress + limits_.progress_timeout;
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    co_await s->taken.wait(deadline - now);
  }
}

void H2Connection::resume(H2Stream& s) {
  if (s.deferred && session_ && !s.closed) {
    s.deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
  wake();
}

boost::asio::awaitable<void> H2Connection::pump(std::shared_ptr<H2Stream> s) {
  BodyProducer producer = std::move(s->response.stream);
  s->response.stream = nullptr;
  // While the producer is in use, a reset by the client aborts this task where it waits.
  s->pumping = true;
  struct Pumped {
    H2Stream& s;
    ~Pumped() { s.pumping = false; }
  } pumped{*s};
  for (;;) {
    std::optional<std::string> piece;
    bool failed = false;
    try {
      piece = co_await producer();
    } catch (const std::exception& e) {
      if (runtime::is_cancellation(e)) throw;
      failed = true;
    }
    if (s->closed) co_return;
    if (failed || !piece) {
      (failed ? s->producer_failed : s->producer_done) = true;
      resume(*s);
      co_return;
    }
    if (piece->empty()) continue;
    s->piece = std::move(*piece);
    s->piece_offset = 0;
    s->last_progress = Clock::now();
    resume(*s);
    if (!co_await wait_taken(s)) {
      reset(*s, NGHTTP2_CANCEL);
      co_return;
    }
    if (s->closed) co_return;
  }
}

}  // namespace

boost::asio::awaitable<void> serve_http2(AnyStream stream, SocketAddr peer, Next service,
                                         std::shared_ptr<ConnectionState> conn, ServeLimits limits) {
  stream.impl().limit_writes(limits.progress_timeout);
  auto self = std::make_shared<H2Connection>(stream, peer, std::move(service), std::move(conn), limits);
  if (!self->start()) {
    stream.impl().close();
    co_return;
  }
  runtime::TaskHandle writer = runtime::spawn(stream.get_executor(), H2Connection::write_loop(self));
  // However this ends (an abort included), nothing of the connection is left running.
  struct End {
    std::shared_ptr<H2Connection> self;
    runtime::TaskHandle writer;
    ~End() {
      writer.abort();
      self->close_stream();
      self->end_session();
      self->abort_handlers();
    }
  } end{self, writer};
  co_await self->read_loop();
  co_await writer.join();
  self->close_stream();
  // The peer is gone: streamed answers are dropped; handlers still running finish first.
  self->end_session();
  co_await self->join_handlers();
}

}  // namespace lumivane::web::transport

// HTTP/1.1 on one connection, and the accept loop that starts a task per connection (which
// hands HTTP/2 connections to h2.cpp).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <tuple>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>

#include "http/status.hpp"
#include "runtime/task.hpp"
#include "support/byte_words.hpp"
#include "support/text.hpp"
#include "web/descriptor_states.hpp"
#include "web/request_parser.hpp"
#include "web/serve.hpp"
#include "web/transport.hpp"

namespace lumivane::web {

namespace {

using namespace transport;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::uint64_t kHeaderLimit = 64 * 1024;
// Chunked framing: the end of a chunk's data, the last chunk, and both.
constexpr std::string_view kChunkEnd = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kChunkEndAndLast = "\r\n0\r\n\r\n";
// An unread body up to this size is read and dropped so the connection can carry on.
constexpr std::uint64_t kDrainLimit = kDefaultBodyLimit;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

using Parser = transport::RequestParser;

// The size of a connection's first read, and so of most connections' whole read buffer.
constexpr std::size_t kFirstRead = 4096;

// A connection's read buffer comes from a few blocks of the first read's size kept per thread:
// a connection per request otherwise takes a fresh block from the heap each time (a large
// allocation, which also makes the allocator sort its small free blocks). Other sizes (a body
// read whole) come and go as usual.
template <class T>
struct ReadBufferAllocator {
  using value_type = T;

  ReadBufferAllocator() = default;
  template <class U>
  ReadBufferAllocator(const ReadBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == kFirstRead && !spare_gone) {
      Spare& s = spare;
      if (s.count != 0) return s.blocks[--s.count];
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == kFirstRead && !spare_gone) {
      Spare& s = spare;
      if (s.count < Spare::kKept) {
        s.blocks[s.count++] = p;
        return;
      }
    }
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const ReadBufferAllocator&, const ReadBufferAllocator&) noexcept { return true; }

 private:
  struct Spare {
    static constexpr std::size_t kKept = 64;
    T* blocks[kKept];
    std::size_t count = 0;
    ~Spare() {
      spare_gone = true;  // a buffer freed later in the thread's exit goes to the heap
      while (count != 0) std::allocator<T>().deallocate(blocks[--count], kFirstRead);
    }
  };
  static thread_local Spare spare;
  static thread_local bool spare_gone;
};

template <class T>
thread_local typename ReadBufferAllocator<T>::Spare ReadBufferAllocator<T>::spare;
template <class T>
thread_local bool ReadBufferAllocator<T>::spare_gone = false;

using ReadBuffer = beast::basic_flat_buffer<ReadBufferAllocator<char>>;

// Parses what `buffer` already holds, without reading: stops when the parser needs more bytes,
// is done, has its head (with `head_only`), or fails (`ec`; needing more is no failure). The
// bytes used leave the buffer. Beast's own reads make each such step a turn of the loop when
// the bytes are there already: a request that arrived whole is parsed here at once.
std::size_t put_buffered(ReadBuffer& buffer, Parser& parser, bool head_only, error_code& ec) {
  ec = {};
  std::size_t total = 0;
  while (buffer.size() != 0 && !parser.is_done() && !(head_only && parser.is_header_done())) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    total += used;
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  return total;
}

// The head of the next request when it is at hand already: in `buffer` (pipelined), or with
// `read`, read from the connection without waiting (the first request of a connection, which
// has mostly arrived by then; a later one rarely has, and the read that waits tries first
// itself). False when the bytes at hand are not a whole head (the rest is read by waiting);
// true with `ec` set when they cannot be a request.
bool head_at_hand(const AnyStream& stream, ReadBuffer& buffer, Parser& parser, bool read,
                  error_code& ec) {
  ec = {};
  if (buffer.size() == 0 && read) {
    const std::size_t n = stream.impl().read_now(buffer.prepare(kFirstRead), ec);
    // Nothing there yet, or a failure the read that waits meets again.
    if (ec) {
      ec = {};
      return false;
    }
    buffer.commit(n);
  }
  put_buffered(buffer, parser, true, ec);
  return ec || parser.is_header_done();
}

// Writes all of `buffers`: what the connection takes at once goes out without a turn of the
// loop (most writes of a streamed answer), the rest waits.
template <class Buffers>
boost::asio::awaitable<error_code> write_whole(AnyStream stream, Buffers buffers) {
  ConstBuffers now;
  std::size_t total = 0;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    const asio::const_buffer b(*it);
    if (b.size() == 0) continue;
    if (now.count == now.items.size()) {  // too many pieces for one call: all of it waits
      now.count = 0;
      total = 0;
      break;
    }
    now.items[now.count++] = b;
    total += b.size();
  }
  error_code ec;
  const std::size_t n = stream.impl().write_now(now, ec);
  if (ec && ec != asio::error::would_block) co_return ec;
  if (!ec && n == total && total != 0) co_return error_code{};
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(ec ? 0 : n);
  std::tie(ec, std::ignore) = co_await asio::async_write(stream, rest, kWholeWrites, tuple_awaitable);
  co_return ec;
}

// Reads the rest of the request's body into `parser`. Each read may wait the progress limit, and
// no longer than the body's minimum rate allows: a body that falls below it has its connection
// closed (the read then fails).
boost::asio::awaitable<error_code> read_rest(AnyStream stream, ReadBuffer& buffer, Parser& parser,
                                             ServeLimits limits) {
  using Clock = std::chrono::steady_clock;
  RateWatch rate(limits.min_body_bytes, limits.min_body_window, Clock::now());
  error_code ec;
  while (!parser.is_done()) {
    if (buffer.size() != 0) {
      const std::size_t used = put_buffered(buffer, parser, false, ec);
      if (ec) break;
      rate.add(used, Clock::now());
      if (parser.is_done()) break;
    }
    const auto now = Clock::now();
    const Duration to_deadline = std::max(Duration::zero(), rate.deadline() - now);
    stream.impl().limit_reads(std::min<Duration>(limits.progress_timeout, to_deadline));
    std::size_t n = 0;
    std::tie(ec, n) = co_await bhttp::async_read_some(stream, buffer, parser, tuple_awaitable);
    if (ec) break;
    rate.add(n, Clock::now());
  }
  stream.impl().limit_reads(std::nullopt);
  co_return ec;
}

// The body of the request being handled, read from the connection when a handler asks.
class ConnectionBody final : public BodySource {
 public:
  // `wants_continue`: the client waits for "100 Continue" before it sends the body.
  ConnectionBody(AnyStream stream, ReadBuffer& buffer, Parser& parser, const ServeLimits& limits, bool wants_continue)
      : stream_(std::move(stream)), buffer_(&buffer), parser_(&parser), limits_(limits),
        wants_continue_(wants_continue) {}

  boost::asio::awaitable<BodyRead> read(std::size_t limit) override {
    if (outcome_) co_return *outcome_;
    BodyRead r;
    if (expired_) {
      r.rejection = Rejection{400, body_error_text("the request has already been answered")};
      co_return r;
    }
    if (!parser_->is_done()) {
      auto length = parser_->content_length();
      if (length && *length > limit) {
        broken_ = true;
        r.rejection = Rejection{413, std::string(kBodyLimitText)};
        outcome_ = r;
        co_return r;
      }
      if (wants_continue_) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] =
            co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), tuple_awaitable);
        if (ec) {
          broken_ = true;
          r.rejection = Rejection{400, body_error_text(ec.message())};
          outcome_ = r;
          co_return r;
        }
      }
      parser_->body_limit(static_cast<std::uint64_t>(limit));
      const error_code ec = co_await read_rest(stream_, *buffer_, *parser_, limits_);
      if (ec) {
        co_await runtime::rethrow_if_cancelled(ec);
        broken_ = true;
        if (ec == bhttp::error::body_limit)
          r.rejection = Rejection{413, std::string(kBodyLimitText)};
        else
          r.rejection = Rejection{400, body_error_text(ec.message())};
        outcome_ = r;
        co_return r;
      }
    }
    r.data = std::move(parser_->body());
    outcome_ = r;
    co_return r;
  }

  // After the handler has answered the body can no longer be read through this object.
  void expire() { expired_ = true; }
  // The connection is left in the middle of a body: it cannot carry another request.
  bool broken() const { return broken_; }

 private:
  AnyStream stream_;
  ReadBuffer* buffer_;
  Parser* parser_;
  ServeLimits limits_;
  bool wants_continue_;
  std::optional<BodyRead> outcome_;
  bool expired_ = false;
  bool broken_ = false;
};

}  // namespace

transport::DescriptorBudget::DescriptorBudget(std::size_t limit, std::size_t reserve, int probe_fd,
                                              std::function<std::size_t()> make_room)
    : limit_(limit), reserve_(reserve), probe_fd_(probe_fd), make_room_(std::move(make_room)) {
  // The lowest free number alone would miss descriptors open above a gap: a connection that
  // closes later leaves a gap of its own below them, and the count must still hold it.
  base_ = std::max(lowest_free().value_or(0), open_descriptors());
}

std::size_t transport::DescriptorBudget::open_descriptors() {
  DIR* dir = ::opendir("/dev/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // the listing's own descriptor
}

std::optional<std::size_t> transport::DescriptorBudget::lowest_free() const {
  // Every descriptor below the one a duplicate gets is open.
  const int probe = ::fcntl(probe_fd_, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return std::nullopt;
  ::close(probe);
  return static_cast<std::size_t>(probe);
}

bool transport::DescriptorBudget::fits() const {
  if (limit_ == SIZE_MAX) return true;
  const auto lowest = lowest_free();
  if (!lowest) return false;
  return std::max(*lowest, base_ + connections_) + extra_streams_ + reserve_ < limit_;
}

bool transport::DescriptorBudget::admits() {
  if (fits()) return true;
  return make_room_ && make_room_() != 0 && fits();
}

std::string transport::body_error_text(std::string_view detail) {
  return "Failed to buffer the request body: " + std::string(detail);
}

// IMF-fixdate, independent of the locale; written once per second.
std::string_view transport::http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_at = -1;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_at = now;
  }
  return text;
}

namespace {

// Whether `text` holds a byte `is` says yes to: eight bytes at a time while `flags` (the word's
// flags, non-zero exactly when one of its bytes is such a byte) says none, then the few left.
template <class Flags, class Is>
bool any_byte(std::string_view text, Flags flags, Is is) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (flags(w)) return true;
  }
  for (; i < text.size(); ++i)
    if (is(static_cast<unsigned char>(text[i]))) return true;
  return false;
}

// True when `value` holds a CR, an LF or a NUL.
bool has_line_break_or_nul(std::string_view value) noexcept {
  namespace bw = support::byte_words;
  return any_byte(
      value, [](std::uint64_t w) { return bw::bytes_equal(w, '\r') | bw::bytes_equal(w, '\n') | bw::zero_bytes(w); },
      [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Whether a field name holds a byte that cannot stand in one: a control byte or a space, a
// colon, DEL, or any byte from 0x80 up.
bool has_bad_name_byte(std::string_view name) noexcept {
  namespace bw = support::byte_words;
  return any_byte(
      name,
      [](std::uint64_t w) {
        // A byte from 0x80 up is flagged by its own high bit; without one, bytes_below is exact.
        return (w & bw::kHighs) | bw::bytes_below(w, 0x21) | bw::bytes_equal(w, ':') | bw::bytes_equal(w, 0x7f);
      },
      [](unsigned char c) { return c <= 0x20 || c == ':' || c >= 0x7f; });
}

}  // namespace

bool transport::safe_field(std::string_view name, std::string_view value) {
  return !name.empty() && !has_bad_name_byte(name) && !has_line_break_or_nul(value);
}

namespace {

bool framing_field(std::string_view name) {
  return lumivane::http::iequals(name, "content-length") || lumivane::http::iequals(name, "transfer-encoding") ||
         lumivane::http::iequals(name, "connection");
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// A chunk's size line.
void append_chunk_size(std::string& out, std::size_t n) {
  char digits[2 * sizeof(std::size_t)];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
  out.append(digits, end);
  out.append("\r\n");
}

// Writes the rest of a streamed body after its first write (`sent` bytes of it so far): a
// coroutine of its own, so that the head's write keeps a small frame.
boost::asio::awaitable<bool> write_rest(AnyStream stream, BodyProducer producer, const Response::Extras* extras,
                                        bool chunked, std::uint64_t sent, std::optional<std::uint64_t> length) {
  // Whether the producer's last piece has been taken: the body's end then goes out with it.
  const auto producer_done = [extras] { return extras != nullptr && extras->stream_done && extras->stream_done(); };
  bool ended = false;
  std::string size_line;
  for (;;) {
    std::optional<std::string> piece;
    bool failed = false;
    try {
      piece = co_await producer();
    } catch (const std::exception& e) {
      if (runtime::is_cancellation(e)) throw;
      failed = true;
    }
    if (failed) co_return false;  // the client sees a cut-off body
    if (!piece) break;
    if (piece->empty()) {
      if (producer_done()) break;
      continue;
    }
    error_code ec;
    ended = producer_done();
    if (chunked) {
      size_line.clear();
      append_chunk_size(size_line, piece->size());
      const std::string_view after = ended ? kChunkEndAndLast : kChunkEnd;
      ec = co_await write_whole(stream, std::array<asio::const_buffer, 3>{asio::buffer(size_line),
                                                                          asio::buffer(*piece),
                                                                          asio::buffer(after.data(), after.size())});
    } else {
      ec = co_await write_whole(stream, asio::const_buffer(asio::buffer(*piece)));
    }
    if (ec) co_return false;
    sent += piece->size();
    if (ended) break;
  }
  if (chunked && !ended) {
    const error_code ec = co_await write_whole(stream, asio::buffer(kLastChunk.data(), kLastChunk.size()));
    if (ec) co_return false;
  }
  if (length && sent != *length) co_return false;
  co_return true;
}

// Writes `res`; false when the connection failed or must not be used again. The head and a
// body held in memory, or a streamed body's first piece when it is at hand, go out in one
// write.
boost::asio::awaitable<bool> write_response(AnyStream stream, Response& res, bool head, bool& keep_alive,
                                            unsigned version) {
  const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  bool chunked = false;
  std::optional<std::uint64_t> length;
  if (res.stream) {
    if (res.stream_length())
      length = *res.stream_length();
    else if (version >= 11)
      chunked = true;
    else
      keep_alive = false;  // the end of the connection ends the body
  } else if (!bodiless) {
    length = res.body_view().size();
  }

  // The head's size known before it is written: one allocation (the status line and the fields
  // added below the loop take less than the margin).
  std::size_t head_size = 192;
  for (const auto& [name, value] : res.headers) head_size += name.size() + value.size() + 4;
  std::string h;
  h.reserve(head_size);
  h.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  h.append(std::to_string(res.status));
  h.push_back(' ');
  h.append(lumivane::http::reason_phrase(res.status));
  h.append("\r\n");
  for (const auto& [name, value] : res.headers)
    if (safe_field(name, value) && !framing_field(name)) append_field(h, name, value);
  if (!res.headers.contains("date")) append_field(h, "Date", http_date());
  if (length) append_field(h, "Content-Length", std::to_string(*length));
  if (chunked && !head && !bodiless) append_field(h, "Transfer-Encoding", "chunked");
  if (version >= 11 && !keep_alive) append_field(h, "Connection", "close");
  if (version < 11 && keep_alive) append_field(h, "Connection", "keep-alive");
  h.append("\r\n");

  const std::string_view body = res.stream || head || bodiless ? std::string_view() : res.body_view();
  const bool streams = res.stream && !head && !bodiless;
  BodyProducer producer = streams ? std::move(res.stream) : BodyProducer();

  // A first piece already at hand goes out in the head's write.
  std::optional<std::string> first;
  bool first_taken = false;
  // The producer's task may only just have been started: one turn of the loop lets it queue
  // what it already has.
  const Response::Extras* extras = res.extras_if();
  const bool probes_ready = streams && extras != nullptr && extras->stream_ready;
  if (probes_ready && !extras->stream_ready())
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (probes_ready && extras->stream_ready()) {
    bool failed = false;
    try {
      first = co_await producer();
    } catch (const std::exception& e) {
      if (runtime::is_cancellation(e)) throw;
      failed = true;
    }
    if (failed) {  // the client sees the head, then a cut-off body
      co_await asio::async_write(stream, asio::buffer(h), kWholeWrites, tuple_awaitable);
      co_return false;
    }
    first_taken = true;
  }
  // Whether the producer's last piece has been taken: the body's end then goes out with it.
  const auto producer_done = [extras] { return extras != nullptr && extras->stream_done && extras->stream_done(); };
  std::string_view after_head = body;
  std::string_view tail;  // framing after `after_head`
  std::uint64_t sent = 0;
  bool ended = first_taken && !first;
  if (first_taken && first && !first->empty()) {
    ended = producer_done();
    if (chunked) {
      append_chunk_size(h, first->size());
      tail = ended ? kChunkEndAndLast : kChunkEnd;
    }
    after_head = *first;
    sent = first->size();
  } else if (ended && chunked) {
    tail = kLastChunk;
  }
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(h), asio::buffer(after_head.data(), after_head.size()),
                                                  asio::buffer(tail.data(), tail.size())};
  const error_code hec = co_await write_whole(stream, buffers);
  if (hec) co_return false;
  if (!streams) co_return true;
  if (ended) co_return !res.stream_length() || sent == *res.stream_length();
  co_return co_await write_rest(std::move(stream), std::move(producer), extras, chunked, sent, res.stream_length());
}

// Closes the connection after a last answer. When the client may still be sending (an unread
// body), its bytes are read and dropped for a short while first, so that closing does not
// reset the connection before the client has read the answer.
boost::asio::awaitable<void> close_connection(AnyStream stream, bool drain) {
  co_await async_shutdown(stream, tuple_awaitable);
  if (drain) {
    asio::steady_timer timer(stream.get_executor());
    timer.expires_after(kLingerTime);
    std::shared_ptr<StreamImpl> impl = stream.shared();
    timer.async_wait([impl](error_code ec) {
      if (!ec) impl->close();
    });
    std::string sink(64 * 1024, '\0');
    std::size_t total = 0;
    while (total < kLingerBytes) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
      if (ec) break;
      total += n;
    }
    timer.cancel();
  }
  stream.impl().close();
}

}  // namespace

Response transport::failure_answer(const std::exception& e) {
  if (runtime::is_cancellation(e)) throw;
  return Response::text(500, e.what());
}

boost::asio::awaitable<Response> transport::call_service(Next service, Request req) {
  Response res;
  AnswerSteps steps;
  try {
    res = co_await steps.collect([&] { return (*service)(std::move(req)); });
    while (auto more = steps.next(res)) res = co_await std::move(*more);
  } catch (const std::exception& e) {
    res = failure_answer(e);
  }
  co_return res;
}

// Splits the request target into path and query; false for a target this server does not
// serve (only origin form "/path?query" and absolute form "http://host/path?query"). An
// absolute-form target names the host itself: its authority replaces the Host header, so the
// access rules judge the host the request was really sent to.
bool transport::split_target(Request& req) {
  std::string_view t = req.target;
  if (t.empty()) return false;
  if (t.front() != '/') {
    auto scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view scheme = t.substr(0, scheme_end);
    if (!lumivane::http::iequals(scheme, "http") && !lumivane::http::iequals(scheme, "https")) return false;
    auto path_start = t.find_first_of("/?#", scheme_end + 3);
    std::string_view authority = t.substr(
        scheme_end + 3, path_start == std::string_view::npos ? std::string_view::npos : path_start - scheme_end - 3);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    req.headers.set("Host", std::string(authority));
    t = path_start == std::string_view::npos ? std::string_view("/") : t.substr(path_start);
    if (t.front() == '#') return false;
    if (t.front() == '?') {
      req.path = "/";
      req.query = std::string(t.substr(1));
      return true;
    }
  }
  auto q = t.find('?');
  req.path = std::string(t.substr(0, q));
  req.query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  return true;
}

namespace {

// The message framing rules a request must meet before anything reads its body: an HTTP/1.1
// request names exactly one Host (HTTP/1.0 at most one); a Transfer-Encoding is only taken
// from HTTP/1.1, must be "chunked" alone (the final coding must be chunked, and no other
// coding is implemented) and may not come with a Content-Length. Anything else could be read
// two ways and is refused.
bool framing_is_sound(const Parser& parser) {
  std::size_t hosts = 0;
  bool transfer_encoding = false;
  bool content_length = false;
  for (const auto& [name, value] : parser.fields()) {
    if (lumivane::http::iequals(name, "host")) ++hosts;
    else if (lumivane::http::iequals(name, "transfer-encoding")) transfer_encoding = true;
    else if (lumivane::http::iequals(name, "content-length")) content_length = true;
  }
  if (parser.version() >= 11 ? hosts != 1 : hosts > 1) return false;
  if (!transfer_encoding) return true;
  if (parser.version() < 11 || content_length) return false;
  std::vector<std::string_view> codings;
  for (const auto& [name, field_value] : parser.fields()) {
    if (!lumivane::http::iequals(name, "transfer-encoding")) continue;
    std::string_view value = field_value;
    while (true) {
      auto comma = value.find(',');
      std::string_view part = value.substr(0, comma);
      part = support::trim_ows(part);
      if (!part.empty()) codings.push_back(part);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  // No other coding is implemented here, so "chunked" is the one accepted list.
  return codings.size() == 1 && lumivane::http::iequals(codings.front(), "chunked");
}

// How an answer written on another loop went, and the socket back when the connection can go on.
struct HandedBack {
  bool ok = false;
  bool keep_alive = false;
  std::optional<DetachedSocket> socket;
};

// Writes `res` on the loop this runs on (the one that produces its streamed body), over the
// connection's detached socket, and gives the socket back when the answer went out whole.
boost::asio::awaitable<HandedBack> write_on_this_loop(DetachedSocket socket, Response res, bool keep_alive,
                                                      unsigned version, ServeLimits limits) {
  HandedBack out;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<StreamImpl> impl = plain_stream(executor, socket);
  if (!impl) co_return out;
  impl->limit_writes(limits.progress_timeout);
  AnyStream stream(impl);
  out.ok = co_await write_response(stream, res, false, keep_alive, version);
  out.keep_alive = keep_alive;
  if (out.ok) out.socket = impl->detach();
  co_return out;
}

// Stops the task when the awaiting one leaves early (aborted itself): no-op once it has ended.
struct AbortOnLeave {
  runtime::TaskHandle task;
  ~AbortOnLeave() { task.abort(); }
};

// Writes `res` where its body is produced when that is another loop and the stream can move
// there (see Response::Extras::stream_executor); otherwise here. False when the connection failed or
// must not be used again.
boost::asio::awaitable<bool> write_answer(AnyStream stream, Response& res, bool head, bool& keep_alive,
                                          unsigned version, const ServeLimits& limits) {
  std::optional<DetachedSocket> lent;
  const Response::Extras* extras = res.extras_if();
  if (res.stream && extras != nullptr && extras->stream_executor && !head &&
      !(*extras->stream_executor == stream.get_executor()))
    lent = stream.impl().detach();
  if (!lent) co_return co_await write_response(stream, res, head, keep_alive, version);
  const asio::any_io_executor where = *extras->stream_executor;
  runtime::ValueTaskHandle<HandedBack> task =
      runtime::spawn(where, write_on_this_loop(*lent, std::move(res), keep_alive, version, limits));
  AbortOnLeave leave{task};
  HandedBack handed;
  try {
    handed = co_await task.result();
  } catch (const runtime::TaskAborted&) {
    co_return false;
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(e)) throw;
    co_return false;
  }
  if (!handed.socket) co_return false;
  stream.impl().attach(*handed.socket);
  keep_alive = handed.keep_alive;
  co_return handed.ok;
}

boost::asio::awaitable<void> refuse_and_close(AnyStream stream, unsigned status) {
  Response res = Response::empty(static_cast<int>(status));
  bool keep_alive = false;
  co_await write_response(stream, res, false, keep_alive, 11);
  co_await close_connection(stream, true);
}

// `buffer`: bytes already read from the connection (the start of its first request), if any.
boost::asio::awaitable<void> run_connection(AnyStream stream, SocketAddr peer, Next service,
                                            std::shared_ptr<ConnectionState> conn, ServeLimits limits,
                                            ReadBuffer buffer) {
  stream.impl().limit_writes(limits.progress_timeout);
  bool first = true;
  AnswerSteps steps;  // of each request's layers, kept for the next request's
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    error_code ec;
    const bool at_hand = head_at_hand(stream, buffer, parser, first, ec);
    first = false;
    if (!at_hand) {
      // A connection that sends no complete request head for a while (idle keep-alive, or a
      // peer trickling bytes) is closed, so idle peers cannot pile up and hold descriptors.
      asio::steady_timer idle(stream.get_executor());
      idle.expires_after(limits.head_timeout);
      {
        std::shared_ptr<StreamImpl> impl = stream.shared();
        idle.async_wait([impl](error_code timer_ec) {
          if (!timer_ec) impl->close();
        });
      }
      conn->waiting_since = std::chrono::steady_clock::now();
      std::tie(ec, std::ignore) = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
      conn->waiting_since.reset();
      idle.cancel();
    }
    if (ec) {
      // Closed by the idle timer or to free descriptors: an ordinary end, nothing to answer.
      co_await runtime::rethrow_if_cancelled(ec);
      if (ec == bhttp::error::header_limit)
        co_await refuse_and_close(stream, 431);
      else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        co_await refuse_and_close(stream, 400);
      else
        stream.impl().close();
      co_return;
    }
    if (!framing_is_sound(parser)) {
      co_await refuse_and_close(stream, 400);
      co_return;
    }

    // A WebSocket handshake needs the request in Beast's form; only a GET that asks for an
    // upgrade can be one. Made before the head's parts move to the request.
    std::optional<BeastRequest> upgrade;
    if (parser.upgrade() && parser.verb() == bhttp::verb::get) upgrade = parser.to_beast_request();
    Request req;
    req.method = std::move(parser.method());
    req.target = std::move(parser.target());
    if (!split_target(req)) {
      co_await refuse_and_close(stream, 400);
      co_return;
    }
    const bool head = parser.verb() == bhttp::verb::head;
    const unsigned version = parser.version();
    const bool wants_continue = parser.expects_continue();
    bool keep_alive = parser.keep_alive_asked();
    // The fields move to the request, after the Host an absolute-form target named (above).
    if (req.headers.empty()) {
      req.headers = std::move(parser.fields());
    } else {
      for (const auto& [name, value] : parser.fields()) req.headers.add(name, value);
    }
    req.peer = peer;
    auto body = std::make_shared<ConnectionBody>(stream, buffer, parser, limits, wants_continue);
    req.body = body;

    // The service is awaited here rather than through call_service: one coroutine fewer per
    // request. The steps its layers leave run here too, once it has answered.
    Response res;
    try {
      res = co_await steps.collect([&] { return (*service)(std::move(req)); });
      while (auto more = steps.next(res)) res = co_await std::move(*more);
    } catch (const std::exception& e) {
      res = failure_answer(e);
    }
    steps.clear();
    body->expire();

    // A WebSocket holds its descriptor for as long as the client likes, and no idle connection
    // can make room for it: it must leave the reserve free.
    if (res.is_websocket() && res.status == 101 && conn->descriptors && !conn->descriptors->admits()) {
      res = Response::text(503, "Too many open connections; try again later");
      keep_alive = false;
    }
    if (res.is_websocket()) {
      if (res.status == 101 && upgrade && beast::websocket::is_upgrade(*upgrade)) {
        if (buffer.size() != 0) stream.impl().unread(beast::buffers_to_string(buffer.data()));
        co_await run_websocket(stream, std::move(*upgrade), std::move(res.headers), peer,
                               std::move(res.extras().websocket));
        co_return;
      }
      res = Response::text(400, "Expected a WebSocket upgrade request");
    }

    const bool body_pending = !parser.is_done();
    bool drain = false;
    if (body->broken()) {
      keep_alive = false;
    } else if (body_pending) {
      auto length = parser.content_length();
      // A client that waits for "100 Continue" sends no body now that it has its answer.
      if (wants_continue || (length && *length > kDrainLimit))
        keep_alive = false;
      else
        drain = true;
    }

    bool ok = co_await write_answer(stream, res, head, keep_alive, version, limits);
    if (!ok) {
      stream.impl().close();
      co_return;
    }
    if (keep_alive && drain) {
      parser.body_limit(kDrainLimit);
      const error_code dec = co_await read_rest(stream, buffer, parser, limits);
      if (dec) {
        co_await runtime::rethrow_if_cancelled(dec);
        keep_alive = false;
      }
    }
    if (!keep_alive) {
      co_await close_connection(stream, body_pending || body->broken());
      co_return;
    }
  }
}

SocketAddr to_socket_addr(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v4()) {
    auto b = ep.address().to_v4().to_bytes();
    return SocketAddr::v4({b[0], b[1], b[2], b[3]}, ep.port());
  }
  auto b = ep.address().to_v6().to_bytes();
  std::array<std::uint8_t, 16> bytes{};
  std::copy(b.begin(), b.end(), bytes.begin());
  return SocketAddr::v6(bytes, ep.port());
}

// The open connections of one serve task, so that ending the task ends them too.
struct Connections {
  struct Entry {
    AnyStream stream;
    runtime::TaskHandle task;
    std::shared_ptr<ConnectionState> state;
  };
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, Entry> live;

  void end_all() {
    auto all = std::move(live);
    live.clear();
    for (auto& [id, entry] : all) {
      entry.task.abort();
      entry.stream.impl().close();
    }
  }

  // Closes up to `count` connections that wait for a request head, the longest-waiting first.
  // Returns how many were closed.
  std::size_t close_idle(std::size_t count) {
    std::vector<std::pair<std::chrono::steady_clock::time_point, AnyStream*>> idle;
    for (auto& [id, entry] : live)
      if (entry.state->waiting_since) idle.emplace_back(*entry.state->waiting_since, &entry.stream);
    count = std::min(count, idle.size());
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < count; ++i) idle[i].second->impl().close();
    return count;
  }
};

// Reads the first bytes of a plain-text connection into `buffer`: true when they are the
// HTTP/2 preface (prior knowledge), false for anything else; nullopt when the peer sent nothing
// usable within `limit` or went away. An HTTP/1.1 request is then parsed from `buffer`.
boost::asio::awaitable<std::optional<bool>> starts_with_http2_preface(AnyStream stream, ConnectionState& conn,
                                                                      Duration limit, ReadBuffer& buffer) {
  // Armed only when the first bytes are not there yet.
  std::optional<asio::steady_timer> timer;
  conn.waiting_since = std::chrono::steady_clock::now();
  std::optional<bool> result;
  for (;;) {
    error_code ec;
    std::size_t n = stream.impl().read_now(buffer.prepare(kFirstRead), ec);
    if (ec == asio::error::would_block) {
      if (!timer) {
        timer.emplace(stream.get_executor());
        timer->expires_after(limit);
        std::shared_ptr<StreamImpl> impl = stream.shared();
        timer->async_wait([impl](error_code timer_ec) {
          if (!timer_ec) impl->close();
        });
      }
      std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(kFirstRead), tuple_awaitable);
    }
    if (ec) {
      conn.waiting_since.reset();
      co_await runtime::rethrow_if_cancelled(ec);
      co_return std::nullopt;
    }
    buffer.commit(n);
    const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t common = std::min(got.size(), kHttp2Preface.size());
    if (got.substr(0, common) != kHttp2Preface.substr(0, common)) {
      result = false;
      break;
    }
    if (common == kHttp2Preface.size()) {
      result = true;
      break;
    }
  }
  conn.waiting_since.reset();
  if (timer) timer->cancel();
  co_return result;
}

boost::asio::awaitable<void> connection_task(std::shared_ptr<Connections> connections, std::uint64_t id,
                                             AnyStream stream, SocketAddr peer, Next service,
                                             std::shared_ptr<ConnectionState> conn, ServeLimits limits, bool tls) {
  struct Leave {
    std::shared_ptr<Connections> connections;
    std::uint64_t id;
    std::shared_ptr<DescriptorBudget> descriptors;
    ~Leave() {
      connections->live.erase(id);
      descriptors->connection_closed();
    }
  } leave{connections, id, conn->descriptors};
  leave.descriptors->connection_opened();
  // What was read before the protocol was known; an HTTP/1.1 request is parsed from it.
  ReadBuffer buffer;
  bool http2 = false;
  if (tls) {
    conn->waiting_since = std::chrono::steady_clock::now();
    auto negotiated = co_await tls_handshake(stream.shared(), limits.head_timeout);
    conn->waiting_since.reset();
    if (!negotiated) {
      co_await runtime::rethrow_if_cancelled(negotiated.error());
      stream.impl().close();
      co_return;
    }
    http2 = *negotiated == "h2";
  } else {
    auto preface = co_await starts_with_http2_preface(stream, *conn, limits.head_timeout, buffer);
    if (!preface) {
      stream.impl().close();
      co_return;
    }
    http2 = *preface;
  }
  if (http2) {
    // The HTTP/2 session reads the preface itself.
    stream.impl().unread(beast::buffers_to_string(buffer.data()));
    buffer.clear();
    co_await serve_http2(std::move(stream), peer, std::move(service), std::move(conn), limits);
  } else {
    co_await run_connection(std::move(stream), peer, std::move(service), std::move(conn), limits, std::move(buffer));
  }
}

std::size_t descriptor_limit(const ServeLimits& limits) {
  if (limits.descriptor_limit) return *limits.descriptor_limit;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(rl.rlim_cur);
}

bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::would_block || ec == asio::error::try_again ||
         ec.value() == ENFILE || ec == asio::error::network_down || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable || ec == asio::error::timed_out;
}

// IPv4 or IPv6, as the listening socket was made.
asio::ip::tcp listener_protocol(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_INET6)
    return asio::ip::tcp::v6();
  return asio::ip::tcp::v4();
}

bool resource_error(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

}  // namespace

void raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

boost::asio::awaitable<std::string> serve(int listener_fd, Handler handler, ServeLimits limits,
                                          std::shared_ptr<const TlsConfig> tls) {
  auto executor = co_await asio::this_coro::executor;
  reserve_descriptor_states(executor, kReservedDescriptorStates);
  asio::ip::tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.assign(listener_protocol(listener_fd), listener_fd, ec);
  if (ec) {
    ::close(listener_fd);
    co_return ec.message();
  }
  // Small writes go out at once (no coalescing while a segment is unacknowledged). Set on the
  // listener, the option comes with each accepted socket where the system copies it (Linux and
  // the BSDs do); the first connection tells whether it did, and only then is it set per socket.
  error_code nec;
  acceptor.set_option(asio::ip::tcp::no_delay(true), nec);
  std::optional<bool> inherits_no_delay;
  if (nec) inherits_no_delay = false;
  Next service = std::make_shared<const Handler>(std::move(handler));
  auto connections = std::make_shared<Connections>();
  std::weak_ptr<Connections> weak_connections = connections;
  const std::size_t reserve = limits.descriptor_reserve;
  auto descriptors = std::make_shared<DescriptorBudget>(
      descriptor_limit(limits), reserve, acceptor.native_handle(), [weak_connections, reserve]() -> std::size_t {
        auto c = weak_connections.lock();
        return c ? c->close_idle(reserve) : 0;
      });
  std::string failure;
  try {
    for (;;) {
      // The peer's address comes with the accepted connection (no separate lookup).
      asio::ip::tcp::endpoint remote;
      auto [aec, socket] = co_await acceptor.async_accept(remote, tuple_awaitable);
      if (aec == asio::error::operation_aborted) throw boost::system::system_error(aec);
      if (aec) {
        if (!transient_accept_error(aec)) {
          failure = aec.message();
          break;
        }
        // Out of descriptors: idle connections make room at once; otherwise give open
        // connections a moment to end.
        if (resource_error(aec) && connections->close_idle(limits.descriptor_reserve) == 0) {
          asio::steady_timer pause(executor, std::chrono::seconds(1));
          co_await pause.async_wait(use_awaitable);
        }
        continue;
      }
      // Descriptors are handed out lowest first, so the new one's number tells (at least) how
      // many are open.
      const auto fd = static_cast<std::size_t>(socket.native_handle());
      if (descriptors->short_at(fd)) connections->close_idle(limits.descriptor_reserve);
      if (inherits_no_delay != true) {
        error_code pec;
        if (!inherits_no_delay) {
          asio::ip::tcp::no_delay got;
          socket.get_option(got, pec);
          inherits_no_delay = !pec && got.value();
        }
        if (!*inherits_no_delay) socket.set_option(asio::ip::tcp::no_delay(true), pec);
      }
      AnyStream stream(tls ? tls_stream(std::move(socket), tls) : plain_stream(std::move(socket)));
      std::uint64_t id = connections->next_id++;
      auto conn = std::make_shared<ConnectionState>();
      conn->descriptors = descriptors;
      // Listed first: the task takes itself off the list when it ends, which may be before
      // spawn_now() returns.
      connections->live.emplace(id, Connections::Entry{stream, runtime::TaskHandle(), conn});
      // The new connection reads its request before the next accept is tried (its request has
      // usually arrived with it), at once, without a turn of the loop.
      runtime::TaskHandle task = runtime::spawn_now(
          executor,
          connection_task(connections, id, stream, to_socket_addr(remote), service, conn, limits, tls != nullptr));
      if (auto entry = connections->live.find(id); entry != connections->live.end()) entry->second.task = std::move(task);
    }
  } catch (...) {
    connections->end_all();
    throw;
  }
  connections->end_all();
  co_return failure;
}

}  // namespace lumivane::web

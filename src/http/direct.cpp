// Plain HTTP/1.1 on the loop's own sockets (see direct.hpp).
//
// Each execution context has one pool of kept connections (a service of the context), used from
// its one runtime thread only. An exchange owns its connection while it runs; a whole answer
// read on a connection the peer keeps open gives it back to the pool, anything else closes it.
// One timer per exchange watches its limits (the whole exchange, the connect, and silence while
// a read waits); on expiry it closes the connection, so whatever waits on it ends at once.
#include "http/direct.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include "support/text.hpp"
#include "support/url.hpp"

namespace lumivane::http::detail::direct {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// As libcurl: idle connections kept, and how long one may wait in the pool.
constexpr std::size_t kMaxIdle = 256;
// Kept connections beyond this many keep no read buffer: a burst of exchanges must not leave a
// buffer's room behind for every connection it kept (the next exchange on one makes its own).
constexpr std::size_t kKeptRooms = 32;
constexpr auto kMaxIdleAge = std::chrono::seconds(118);
// The most a head of an answer may take, and all the heads of interim answers before it
// (libcurl's bounds).
constexpr std::uint32_t kHeadLimit = 100 * 1024;
constexpr std::size_t kHeadsLimit = 300 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;

// Whether the environment names a proxy for plain HTTP (as libcurl reads it: the lower-case
// name only for http).
//
// One pass over the environment for the three names (asked per request: three getenv() calls
// were three passes).
bool proxy_set() {
  static constexpr std::string_view kNames[] = {"http_proxy=", "all_proxy=", "ALL_PROXY="};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* e = *entry;
    if (e[0] != 'h' && e[0] != 'a' && e[0] != 'A') continue;
    for (std::string_view name : kNames) {
      if (std::strncmp(e, name.data(), name.size()) == 0 && e[name.size()] != '\0') return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// The target a URL names when it can go the direct way (see eligible()).
std::optional<Target> url_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::http || u.has_userinfo() || !u.has_authority()) return std::nullopt;
  // The parser reads an IPv4 address greedily ("http://127.0.0.1.example.com" gives host
  // 127.0.0.1 and path ".example.com"): the authority must be all the text up to the path.
  {
    const std::size_t from = url.find("://");
    if (from == std::string_view::npos) return std::nullopt;
    const std::string_view rest = url.substr(from + 3);
    if (rest.substr(0, rest.find_first_of("/?#")) != u.encoded_authority()) return std::nullopt;
    if (!u.encoded_path().empty() && u.encoded_path().front() != '/') return std::nullopt;
  }
  // libcurl takes "." and ".." segments out of the path: such a request goes its way.
  {
    const std::string_view path = u.encoded_path();
    for (std::size_t at = 0; at < path.size();) {
      std::size_t end = path.find('/', at + 1);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view segment = path.substr(at + 1, end - at - 1);
      if (segment == "." || segment == "..") return std::nullopt;
      at = end;
    }
  }
  Target t;
  std::uint16_t port = 80;
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) return std::nullopt;
    port = u.port_number();
  }
  if (u.host_type() == boost::urls::host_type::ipv4) {
    t.endpoint = tcp::endpoint(asio::ip::make_address_v4(u.host_ipv4_address().to_bytes()), port);
    t.authority = u.host_ipv4_address().to_string();
  } else if (u.host_type() == boost::urls::host_type::ipv6) {
    t.endpoint = tcp::endpoint(asio::ip::make_address_v6(u.host_ipv6_address().to_bytes()), port);
    t.authority = "[" + u.host_ipv6_address().to_string() + "]";
  } else {
    return std::nullopt;
  }
  if (port != 80) t.authority += ":" + std::to_string(port);
  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    t.target += '?';
    t.target += u.encoded_query();
  }
  return t;
}

std::optional<std::string> resolve(const std::string& from, const std::string& location);

// The last URLs read on this thread and what they gave: a gateway sends most of its requests to
// the same few URLs, and reading one costs more than the rest of the check.
class UrlTargets {
 public:
  std::optional<Target> of(std::string_view url) { return slot_of(url).target; }

  // libcurl's normal form of `url`, as an answer that came without a redirect reports it:
  // worked out (libcurl's URL parser, twice) once per remembered URL. A URL libcurl cannot read
  // is its own form, and is asked again next time.
  std::string normal_form(const std::string& url) {
    Slot& slot = slot_of(url);
    if (!slot.normal) {
      std::optional<std::string> normal = resolve(url, url);
      if (!normal) return url;
      slot.normal = std::move(normal);
    }
    return *slot.normal;
  }

 private:
  struct Slot {
    bool used = false;
    std::string url;
    std::optional<Target> target;
    std::optional<std::string> normal;  // worked out when first asked for
  };

  Slot& slot_of(std::string_view url) {
    for (Slot& slot : slots_)
      if (slot.used && slot.url == url) return slot;
    std::optional<Target> target = url_target(url);
    Slot& slot = slots_[next_];
    next_ = (next_ + 1) % slots_.size();
    slot.used = false;  // until it holds the new URL's reading whole
    slot.url.assign(url);
    slot.target = std::move(target);
    slot.normal.reset();
    slot.used = true;
    return slot;
  }

  std::array<Slot, 8> slots_{};
  std::size_t next_ = 0;
};

UrlTargets& url_targets() {
  thread_local UrlTargets targets;
  return targets;
}

}  // namespace

std::optional<Target> eligible(const Request& req, const Headers& headers) {
  if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") return std::nullopt;
  for (const auto& [name, value] : headers) {
    for (std::string_view shaping : {"host", "content-length", "transfer-encoding", "expect", "connection"})
      if (iequals(name, shaping)) return std::nullopt;
  }
  std::optional<Target> t = url_targets().of(req.url);
  if (!t || proxy_set()) return std::nullopt;
  return t;
}

// ---- the answer's head and body ---------------------------------------------------------

// The answer's body as its head frames it, decoded as it arrives. Read as leniently as libcurl
// reads it; only what leaves the framing unknown fails.
class BodyReader {
 public:
  enum class Kind { none, length, chunked, close };
  static constexpr std::size_t npos = std::string::npos;

  void start(Kind kind, std::uint64_t length = 0) {
    kind_ = kind;
    left_ = length;
    state_ = kind == Kind::none || (kind == Kind::length && length == 0) ? State::done
             : kind == Kind::chunked                                      ? State::size
                                                                          : State::data;
  }
  Kind kind() const { return kind_; }
  bool done() const { return state_ == State::done; }
  // Bytes of a Content-Length body not arrived yet.
  std::optional<std::uint64_t> length_left() const {
    return kind_ == Kind::length ? std::optional<std::uint64_t>(left_) : std::nullopt;
  }

  // Decodes what it can of `in`, appending the body's bytes to `out`: the bytes of `in` used,
  // or npos when the body's framing is broken.
  std::size_t feed(std::string_view in, std::string& out) {
    std::size_t used = 0;
    while (used < in.size() && state_ != State::done) {
      std::string_view rest = in.substr(used);
      switch (state_) {
        case State::data: {
          if (kind_ == Kind::close) {
            out.append(rest);
            used += rest.size();
            break;
          }
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
          out.append(rest.data(), n);
          used += n;
          left_ -= n;
          if (left_ == 0) state_ = kind_ == Kind::chunked ? State::data_end : State::done;
          break;
        }
        case State::size:
        case State::data_end:
        case State::trailer: {
          const std::size_t lf = rest.find('\n');
          if (lf == std::string_view::npos) {
            if (rest.size() > kLineLimit) return npos;
            return used;
          }
          std::string_view line = rest.substr(0, lf);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          used += lf + 1;
          if (state_ == State::data_end) {
            if (!line.empty()) return npos;
            state_ = State::size;
          } else if (state_ == State::trailer) {
            trailer_bytes_ += lf + 1;
            if (trailer_bytes_ > kHeadLimit) return npos;
            if (line.empty()) state_ = State::done;
          } else {
            std::optional<std::uint64_t> size = chunk_size(line);
            if (!size) return npos;
            left_ = *size;
            state_ = left_ == 0 ? State::trailer : State::data;
          }
          break;
        }
        case State::done:
          break;
      }
    }
    return used;
  }

 private:
  enum class State { size, data, data_end, trailer, done };
  static constexpr std::size_t kLineLimit = 4096;

  // A chunk's size line: hex digits, then extensions (ignored) after blanks or ';'.
  static std::optional<std::uint64_t> chunk_size(std::string_view line) {
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (char c : line) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else if (digits != 0 && (c == ';' || c == ' ' || c == '\t')) break;
      else return std::nullopt;
      if (++digits > 15) return std::nullopt;
      v = v * 16 + static_cast<std::uint64_t>(d);
    }
    if (digits == 0) return std::nullopt;
    return v;
  }

  Kind kind_ = Kind::none;
  State state_ = State::done;
  std::uint64_t left_ = 0;
  std::size_t trailer_bytes_ = 0;
};

// The head of an answer.
struct Head {
  int status = 0;
  int minor = 1;  // HTTP/1.minor
  Headers headers;
};

// Where the head that `data` begins with ends (past its blank line); npos when it has not all
// arrived.
std::size_t head_end(std::string_view data, std::size_t from = 0) {
  std::size_t at = from;
  for (;;) {
    const std::size_t lf = data.find('\n', at);
    if (lf == std::string_view::npos) return std::string_view::npos;
    if (lf + 1 < data.size() && data[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < data.size() && data[lf + 1] == '\r' && data[lf + 2] == '\n') return lf + 3;
    if (lf + 1 >= data.size() || (data[lf + 1] == '\r' && lf + 2 >= data.size())) return std::string_view::npos;
    at = lf + 1;
  }
}

// Parses a whole head (status line and fields, as libcurl takes them: a folded line joins the
// field before it, any byte but CR and LF may be in a value). Nullopt, with `problem` set in
// libcurl's words, when it is not a head of HTTP/1.x.
std::optional<Head> parse_head(std::string_view text, std::string& problem) {
  problem = "Weird server reply";
  Head head;
  std::size_t lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[7] < '0' || line[7] > '9' || line[8] != ' ')
    return std::nullopt;
  head.minor = line[7] - '0';
  for (int i = 9; i < 12; ++i) {
    if (line[static_cast<std::size_t>(i)] < '0' || line[static_cast<std::size_t>(i)] > '9') return std::nullopt;
    head.status = head.status * 10 + (line[static_cast<std::size_t>(i)] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  std::vector<Headers::Field> fields;
  fields.reserve(8);  // most answers have fewer fields: one allocation
  while (lf != std::string_view::npos) {
    const std::size_t start = lf + 1;
    lf = text.find('\n', start);
    line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!fields.empty()) {
        fields.back().second += ' ';
        fields.back().second += support::trim_ows(line);
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      problem = "Header without colon";
      return std::nullopt;
    }
    fields.emplace_back(std::string(support::trim_ows(line.substr(0, colon))),
                        std::string(support::trim_ows(line.substr(colon + 1))));
  }
  head.headers.reserve(fields.size());
  for (auto& [name, value] : fields) head.headers.add(std::move(name), std::move(value));
  return head;
}

// Whether a comma-separated field names `token` (case ignored).
bool lists(const Headers& headers, std::string_view name, std::string_view token) {
  for (std::string_view value : headers.get_all(name)) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      if (iequals(support::trim_ows(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The framing of the body that follows `head`, and whether the connection can carry another
// exchange after it.
void frame_body(const Head& head, bool head_request, BodyReader& body, bool& keep_alive) {
  keep_alive = head.minor >= 1 ? !lists(head.headers, "connection", "close") : lists(head.headers, "connection", "keep-alive");
  if (head_request || head.status < 200 || head.status == 204 || head.status == 304) {
    body.start(BodyReader::Kind::none);
    return;
  }
  const std::vector<std::string_view> encodings = head.headers.get_all("transfer-encoding");
  if (!encodings.empty()) {
    // The last coding of the last field is what frames the body.
    std::string_view codings = encodings.back();
    const std::size_t comma = codings.rfind(',');
    if (iequals(support::trim_ows(comma == std::string_view::npos ? codings : codings.substr(comma + 1)), "chunked")) {
      body.start(BodyReader::Kind::chunked);
    } else {
      body.start(BodyReader::Kind::close);
      keep_alive = false;
    }
    return;
  }
  const std::vector<std::string_view> lengths = head.headers.get_all("content-length");
  if (!lengths.empty()) {
    std::string_view digits = support::trim_ows(lengths.back());
    std::uint64_t v = 0;
    bool ok = !digits.empty() && digits.size() <= 18;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) {
      body.start(BodyReader::Kind::length, v);
      return;
    }
  }
  body.start(BodyReader::Kind::close);
  keep_alive = false;
}

// ---- the pool ---------------------------------------------------------------------------

struct PoolState {
  // A kept connection, with the read buffer its exchanges used (empty; the first kKeptRooms
  // kept keep its room, so the next exchange on them allocates none).
  struct Idle {
    tcp::socket socket;
    beast::flat_buffer buffer;
    Clock::time_point since;
  };
  std::map<tcp::endpoint, std::vector<Idle>> idle;
  std::size_t idle_count = 0;
  std::unordered_set<Exchange*> live;
  bool stopped = false;

  // Whether a kept connection can carry a request: nothing to read on it (bytes the peer sent
  // after its answer, or its end) and not kept too long.
  static bool sound(Idle& kept, Clock::time_point now) {
    if (now - kept.since >= kMaxIdleAge) return false;
    char byte;
    const ssize_t n = ::recv(kept.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // A sound kept connection to `ep`, the one used last first (the others met on the way are
  // closed); nullopt when none.
  std::optional<Idle> take(const tcp::endpoint& ep) {
    auto it = idle.find(ep);
    if (it == idle.end()) return std::nullopt;
    const auto now = Clock::now();
    std::optional<Idle> out;
    while (!it->second.empty() && !out) {
      Idle last = std::move(it->second.back());
      it->second.pop_back();
      --idle_count;
      if (sound(last, now)) out.emplace(std::move(last));
    }
    if (it->second.empty()) idle.erase(it);
    return out;
  }

  void give(const tcp::endpoint& ep, tcp::socket socket, beast::flat_buffer buffer) {
    if (stopped) return;
    if (idle_count >= kMaxIdle) drop_oldest();
    // Connections to this peer kept too long go now (the oldest are first).
    auto& kept = idle[ep];
    const auto now = Clock::now();
    std::size_t stale = 0;
    while (stale < kept.size() && now - kept[stale].since >= kMaxIdleAge) ++stale;
    if (stale != 0) {
      kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(stale));
      idle_count -= stale;
    }
    buffer.clear();
    if (idle_count >= kKeptRooms) buffer = beast::flat_buffer();
    kept.push_back(Idle{std::move(socket), std::move(buffer), now});
    ++idle_count;
  }

  // The context shuts down: every connection closes, kept or in use (before the reactor goes).
  void stop();

  void drop_oldest() {
    auto oldest = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it)
      if (!it->second.empty() && (oldest == idle.end() || it->second.front().since < oldest->second.front().since))
        oldest = it;
    if (oldest == idle.end()) return;
    oldest->second.erase(oldest->second.begin());
    --idle_count;
    if (oldest->second.empty()) idle.erase(oldest);
  }
};

namespace {

// Owns the pool of an execution context; closes every connection when the context shuts down.
class PoolService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PoolService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), state_(std::make_shared<PoolState>()) {
    // The reactor must outlive the sockets this service closes at shutdown: services shut
    // down in the reverse order of their making.
    asio::use_service<asio::detail::reactor>(ctx);
  }
  const std::shared_ptr<PoolState>& state() const { return state_; }

 private:
  void shutdown() override;
  std::shared_ptr<PoolState> state_;
};

asio::execution_context::id PoolService::id;

}  // namespace

// ---- the exchange -----------------------------------------------------------------------

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  enum class Expiry { none, total, connect, silence };

  Exchange(const asio::any_io_executor& ex, std::shared_ptr<PoolState> pool, Outgoing out)
      : out_(std::move(out)), pool_(std::move(pool)), guard_(ex), started_(Clock::now()), last_heard_(started_) {
    pool_->live.insert(this);
  }
  ~Exchange() {
    if (!pool_->stopped) pool_->live.erase(this);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Outgoing out_;
  std::shared_ptr<PoolState> pool_;
  // The connection. Closing it leaves the object (an operation in progress, a composed write
  // say, may still refer to it); only the pool's shutdown destroys it early.
  std::optional<tcp::socket> socket_;

  bool connected() const { return socket_ && socket_->is_open(); }
  bool reused_ = false;
  std::size_t answer_bytes_ = 0;  // of the answer, over this connection
  beast::flat_buffer in_;
  BodyReader body_;
  bool keep_alive_ = false;
  int status_ = 0;
  Headers headers_;
  bool head_done_ = false;
  bool body_done_ = false;
  std::optional<std::string> final_url_;
  std::optional<Error> failure_;
  bool cancelled_ = false;

  // Limits.
  asio::steady_timer guard_;
  bool guard_armed_ = false;
  Clock::time_point guard_at_{};
  Clock::time_point started_;
  std::optional<Clock::time_point> connect_until_;
  bool reading_ = false;  // a read of the answer waits
  // When a byte of the answer last arrived (the start until the first): silence counts from it
  // until the head is in, and while a read of the body waits (a reader that is behind is not
  // waiting for the peer).
  Clock::time_point last_heard_;
  Expiry expired_ = Expiry::none;

  void close_socket() noexcept {
    if (!socket_) return;
    error_code ec;
    socket_->close(ec);
  }

  // Called by the pool's shutdown: the socket goes before the reactor does.
  void shut_down() noexcept {
    close_socket();
    socket_.reset();  // before the reactor goes
    guard_.cancel();
    if (!failure_ && !body_done_) failure_ = fail_text_error("the event loop has shut down");
  }

  Error fail_text_error(std::string detail) const {
    return Error{ErrorKind::other, prefix() + detail};
  }
  std::string prefix() const {
    return (head_done_ ? "error reading response body for url (" : "error sending request for url (") +
           support::without_userinfo(out_.url) + "): ";
  }
  static std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

  Error expiry_error() const {
    switch (expired_) {
      case Expiry::silence:
        return Error{ErrorKind::timeout, prefix() + "no data received for " + ms_text(*out_.idle_limit)};
      case Expiry::connect:
        return Error{ErrorKind::timeout, prefix() + "connection timed out after " + ms_text(*out_.connect_limit)};
      default:
        return Error{ErrorKind::timeout, prefix() + "operation timed out after " + ms_text(*out_.total_limit)};
    }
  }

  // The earliest moment a limit could run out now; nullopt when none applies.
  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> at;
    auto consider = [&](Clock::time_point t) {
      if (!at || t < *at) at = t;
    };
    if (out_.total_limit) consider(started_ + *out_.total_limit);
    if (connect_until_) consider(*connect_until_);
    if (silence_counts() && out_.idle_limit) consider(last_heard_ + *out_.idle_limit);
    return at;
  }

  // Arms the guard for the earliest deadline, unless it is armed for one no later.
  void arm() {
    if (expired_ != Expiry::none || body_done_ || failure_) return;
    const auto at = next_deadline();
    if (!at) return;
    if (guard_armed_ && guard_at_ <= *at) return;
    guard_armed_ = true;
    guard_at_ = *at;
    guard_.expires_at(*at);
    guard_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_guard();
    });
  }

  void on_guard() {
    guard_armed_ = false;
    if (body_done_ || failure_) return;
    const auto now = Clock::now();
    const bool connecting = connect_until_.has_value();
    const bool total_out = out_.total_limit && now >= started_ + *out_.total_limit;
    const bool connect_out = connecting && now >= *connect_until_;
    if (total_out || connect_out) {
      // While connecting, libcurl names the connect limit when it is the shorter one.
      const bool by_connect =
          connecting && out_.connect_limit && (!out_.total_limit || *out_.connect_limit <= *out_.total_limit);
      expired_ = by_connect ? Expiry::connect : Expiry::total;
    } else if (silence_counts() && out_.idle_limit && now >= last_heard_ + *out_.idle_limit) {
      expired_ = Expiry::silence;
    }
    if (expired_ != Expiry::none) {
      close_socket();
      return;
    }
    arm();
  }

  bool silence_counts() const { return reading_ || !head_done_; }

  void stop_guard() {
    if (guard_armed_) {
      guard_armed_ = false;
      guard_.cancel();
    }
  }

  // Whether a limit, a cancel or a failure has ended the exchange already, and its error.
  bool ended_by_us() const { return expired_ != Expiry::none || cancelled_ || failure_.has_value(); }
  Error our_error() const {
    if (failure_) return *failure_;
    if (expired_ != Expiry::none) return expiry_error();
    return fail_text_error("request cancelled");
  }
};

void PoolState::stop() {
  stopped = true;
  std::vector<Exchange*> exchanges(live.begin(), live.end());
  live.clear();
  for (Exchange* x : exchanges) x->shut_down();
  idle.clear();
  idle_count = 0;
}

void PoolService::shutdown() { state_->stop(); }

namespace {

std::string system_text(const error_code& ec) { return std::strerror(ec.value()); }

// What ended an operation that failed with `ec`: a limit, a cancel or the pool's shutdown (the
// error said then), or the peer (nullopt; the caller words it). An abort nobody here caused is
// the awaiting task's cancellation: the exchange stops, its connection closed, and the abort
// is thrown on to the task (not awaited: a cancelled task's next await would throw first).
std::optional<Error> ended_by(Exchange& x, const error_code& ec) {
  if (x.ended_by_us()) return x.our_error();
  if (ec == asio::error::operation_aborted) {
    x.cancelled_ = true;
    x.close_socket();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  return std::nullopt;
}

// The request's head: libcurl's request line and headers (the body goes out after it as it is).
std::string request_head(const Outgoing& out) {
  std::string s;
  s.reserve(128 + out.target.target.size());
  s += out.method;
  s += ' ';
  s += out.target.target;
  s += " HTTP/1.1\r\nHost: ";
  s += out.target.authority;
  s += "\r\n";
  if (!out.headers.contains("accept")) s += "Accept: */*\r\n";
  for (const auto& [name, value] : out.headers) {
    s += name;
    s += value.empty() ? ":" : ": ";
    s += value;
    s += "\r\n";
  }
  const bool body = out.method == "POST" || !out.body.empty();
  if (body && out.method != "HEAD") {
    s += "Content-Length: ";
    s += std::to_string(out.body.size());
    s += "\r\n";
  }
  s += "\r\n";
  return s;
}

// The body that follows the head (none for HEAD).
std::string_view request_body(const Outgoing& out) {
  return out.method == "HEAD" ? std::string_view() : std::string_view(out.body);
}

// Connects a new socket to the target, under the connect limit.
asio::awaitable<bool> connect(Exchange& x) {
  tcp::socket socket(x.guard_.get_executor());
  error_code ec;
  socket.open(x.out_.target.endpoint.protocol(), ec);
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    x.failure_ = Error{ErrorKind::connect, x.prefix() + "could not connect: " + system_text(ec)};
    co_return false;
  }
  x.socket_.emplace(std::move(socket));
  if (x.out_.connect_limit) {
    x.connect_until_ = Clock::now() + *x.out_.connect_limit;
    x.arm();
  }
  std::tie(ec) = co_await x.socket_->async_connect(x.out_.target.endpoint, tuple_awaitable);
  x.connect_until_.reset();
  if (!ec && x.connected()) co_return true;
  if (!ec) ec = asio::error::operation_aborted;
  if (std::optional<Error> e = ended_by(x, ec)) {
    x.failure_ = std::move(*e);
    co_return false;
  }
  x.close_socket();
  x.failure_ = Error{ErrorKind::connect, x.prefix() + "could not connect: " + system_text(ec)};
  co_return false;
}

// Writes all of `bytes`: at once when the socket takes them, else waiting.
asio::awaitable<error_code> write_all(Exchange& x, const std::string& head, std::string_view body) {
  const std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::buffer(body.data(), body.size())};
  error_code ec;
  std::size_t done = x.socket_->write_some(both, ec);
  if (!ec && done == head.size() + body.size()) co_return error_code{};
  if (ec && ec != asio::error::would_block) co_return ec;
  if (ec) done = 0;
  const std::size_t from_head = std::min(done, head.size());
  const std::array<asio::const_buffer, 2> rest{asio::buffer(head.data() + from_head, head.size() - from_head),
                                               asio::buffer(body.data() + (done - from_head), body.size() - (done - from_head))};
  std::tie(ec, std::ignore) = co_await asio::async_write(*x.socket_, rest, tuple_awaitable);
  co_return ec;
}

// Reads more of the answer into the exchange's buffer: what the socket holds at once, or,
// waiting under the silence limit, what comes next. Zero bytes with no error is the end.
asio::awaitable<std::pair<error_code, std::size_t>> read_more(Exchange& x) {
  if (!x.connected()) co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
  auto room = x.in_.prepare(kReadSize);
  error_code ec;
  std::size_t n = x.socket_->read_some(room, ec);
  // A wait can end with nothing to read (readiness that an earlier read took already): wait again.
  while (ec == asio::error::would_block) {
    x.reading_ = true;
    x.arm();
    std::tie(ec) = co_await x.socket_->async_wait(tcp::socket::wait_read, tuple_awaitable);
    x.reading_ = false;
    if (!x.connected()) {
      if (!ec) ec = asio::error::operation_aborted;
      break;
    }
    if (!ec) n = x.socket_->read_some(room, ec);
  }
  if (ec == asio::error::eof) co_return std::pair{error_code{}, std::size_t{0}};
  if (!ec) {
    x.in_.commit(n);
    x.answer_bytes_ += n;
    x.last_heard_ = Clock::now();
  }
  co_return std::pair{ec, n};
}

// The failure of a read: the limit or cancel that ended it, or the peer's doing.
Error read_failure(Exchange& x, const error_code& ec) {
  if (std::optional<Error> e = ended_by(x, ec)) return std::move(*e);
  x.close_socket();
  return Error{ErrorKind::other, x.prefix() + "Recv failure: " + system_text(ec)};
}

// Gives the connection back to the pool, or closes it.
void release(Exchange& x) {
  x.body_done_ = true;
  x.stop_guard();
  if (!x.connected()) return;
  if (x.body_.done() && x.keep_alive_ && x.in_.size() == 0 && !x.pool_->stopped) {
    x.pool_->give(x.out_.target.endpoint, std::move(*x.socket_), std::move(x.in_));
    x.socket_.reset();
    return;
  }
  x.close_socket();
}

// Decodes what the buffer holds of the body, appending its bytes to `out`. False on a body
// whose framing is broken (the failure set).
bool drain(Exchange& x, std::string& out) {
  if (x.in_.size() == 0 || x.body_.done()) return true;
  const auto data = x.in_.data();
  const std::size_t used = x.body_.feed(std::string_view(static_cast<const char*>(data.data()), data.size()), out);
  if (used == BodyReader::npos) {
    x.close_socket();
    x.failure_ = x.fail_text_error("Weird server reply");
    return false;
  }
  x.in_.consume(used);
  return true;
}

// What the end of the connection means for an answer not done: a body cut short.
Error cut_short(Exchange& x) {
  if (auto left = x.body_.length_left())
    return x.fail_text_error("transfer closed with " + std::to_string(*left) + " bytes remaining to read");
  return x.fail_text_error("transfer closed with outstanding read data remaining");
}

// Resolves where a redirect leads (absolute, or relative to `from`): the absolute URL, libcurl's
// normal form; nullopt when it cannot be made one.
std::optional<std::string> resolve(const std::string& from, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, from.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
    out = text;
    curl_free(text);
  }
  curl_url_cleanup(u);
  return out;
}

std::optional<support::Origin> port_origin(const std::string& url) {
  std::optional<support::Origin> o = support::origin_of(url);
  if (o && !o->port) {
    if (iequals(o->scheme, "http")) o->port = 80;
    else if (iequals(o->scheme, "https")) o->port = 443;
  }
  return o;
}

// The redirect of an answer when it is to be followed: the next request.
std::optional<Request> redirect_to_follow(Exchange& x) {
  if (x.status_ < 300 || x.status_ > 399) return std::nullopt;
  auto location = x.headers_.get("location");
  if (!location) return std::nullopt;
  std::optional<std::string> next_url = resolve(x.out_.url, std::string(*location));
  if (!next_url) return std::nullopt;
  const auto from = port_origin(x.out_.url);
  const auto to = port_origin(*next_url);
  const bool same_origin = from && to && *from == *to;
  if (x.out_.redirects == Redirects::same_origin && !same_origin) return std::nullopt;
  Request next;
  next.url = *next_url;
  next.method = x.out_.method;
  next.headers = x.out_.headers;
  next.answer_limit = x.out_.answer_limit;
  // The total limit covers the whole exchange, the hops after this one included.
  if (x.out_.total_limit) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - x.started_);
    next.timeout = std::max(std::chrono::milliseconds(1), *x.out_.total_limit - spent);
  }
  const bool to_get = (x.status_ == 301 || x.status_ == 302 || x.status_ == 303) && x.out_.method == "POST";
  if (to_get)
    next.method = "GET";
  else
    next.body = x.out_.body;
  if (!same_origin) {
    next.headers.erase("authorization");
    next.headers.erase("cookie");
  }
  return next;
}

// One try of the exchange on one connection: sends the request and reads the answer's head.
// `retry` is set when the connection was a kept one that died before any byte of the answer.
asio::awaitable<bool> try_once(Exchange& x, const std::string& head, bool& retry) {
  retry = false;
  x.answer_bytes_ = 0;
  x.in_.clear();
  if (!x.connected() && !co_await connect(x)) co_return false;
  error_code ec = co_await write_all(x, head, request_body(x.out_));
  if (ec) {
    if (std::optional<Error> e = ended_by(x, ec)) {
      x.failure_ = std::move(*e);
      co_return false;
    }
    x.close_socket();
    if (x.reused_) {
      retry = true;
      co_return false;
    }
    x.failure_ = x.fail_text_error("Send failure: " + system_text(ec));
    co_return false;
  }
  // Interim answers (1xx) are read past; the real one follows on the same connection.
  std::size_t head_bytes = 0;
  for (;;) {
    std::size_t end = std::string_view::npos;
    std::size_t scanned = 0;  // bytes of the buffer that hold no end of the head
    while (end == std::string_view::npos) {
      const auto data = x.in_.data();
      end = head_end(std::string_view(static_cast<const char*>(data.data()), data.size()), scanned);
      if (end != std::string_view::npos) break;
      scanned = data.size() > 3 ? data.size() - 3 : 0;
      if (x.in_.size() > kHeadLimit) {
        x.close_socket();
        x.failure_ = x.fail_text_error("Too large response headers");
        co_return false;
      }
      auto [rec, n] = co_await read_more(x);
      if (rec) {
        if (x.ended_by_us()) co_return false;
        if (x.reused_ && x.answer_bytes_ == 0 && rec != asio::error::operation_aborted) {
          x.close_socket();
          retry = true;
          co_return false;
        }
        x.failure_ = read_failure(x, rec);
        co_return false;
      }
      if (n == 0) {  // the peer closed
        x.close_socket();
        if (x.reused_ && x.answer_bytes_ == 0) {
          retry = true;
          co_return false;
        }
        x.failure_ = x.fail_text_error(x.answer_bytes_ == 0 ? "Empty reply from server" : "Weird server reply");
        co_return false;
      }
    }
    const auto data = x.in_.data();
    std::string problem;
    std::optional<Head> head = parse_head(std::string_view(static_cast<const char*>(data.data()), end), problem);
    x.in_.consume(end);
    if (!head) {
      x.close_socket();
      x.failure_ = x.fail_text_error(problem);
      co_return false;
    }
    // No request here asks to switch protocols: a 101 is read past like any interim answer.
    if (head->status >= 100 && head->status <= 199) {
      head_bytes += end;
      if (head_bytes > kHeadsLimit) {
        x.close_socket();
        x.failure_ = x.fail_text_error("Too large response headers");
        co_return false;
      }
      continue;
    }
    x.status_ = head->status;
    x.headers_ = std::move(head->headers);
    frame_body(Head{x.status_, head->minor, x.headers_}, x.out_.method == "HEAD", x.body_, x.keep_alive_);
    break;
  }
  x.head_done_ = true;
  co_return true;
}

}  // namespace

asio::awaitable<std::variant<Answer, Follow, Error>> open(Outgoing out) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto& service = asio::use_service<PoolService>(asio::query(ex, asio::execution::context));
  if (service.state()->stopped)
    co_return Error{ErrorKind::other,
                    "error sending request for url (" + support::without_userinfo(out.url) + "): the event loop has shut down"};
  auto x = std::make_shared<Exchange>(ex, service.state(), std::move(out));
  struct Stop {  // an exception leaving here (a cancel) must not leave the connection to the pool
    Exchange* x;
    ~Stop() {
      if (x) x->close_socket();
    }
  } stop{x.get()};
  x->arm();
  const std::string head = request_head(x->out_);
  if (auto kept = x->pool_->take(x->out_.target.endpoint)) {
    x->socket_.emplace(std::move(kept->socket));
    x->in_ = std::move(kept->buffer);
    x->reused_ = true;
  }
  bool retry = false;
  bool ok = co_await try_once(*x, head, retry);
  if (!ok && retry) {
    x->reused_ = false;
    x->close_socket();
    ok = co_await try_once(*x, head, retry);
    if (!ok && retry) x->failure_ = x->fail_text_error("Empty reply from server");
  }
  if (!ok) {
    x->stop_guard();
    co_return x->our_error();
  }
  stop.x = nullptr;
  if (auto follow = redirect_to_follow(*x)) {
    x->close_socket();
    x->body_done_ = true;
    x->stop_guard();
    co_return Follow{std::move(*follow)};
  }
  // A redirect kept as the answer is the answer without its body.
  if (x->status_ >= 300 && x->status_ <= 399 && x->headers_.contains("location")) {
    x->close_socket();
    x->body_done_ = true;
    x->stop_guard();
    co_return Answer{std::move(x)};
  }
  if (x->body_.done()) release(*x);
  co_return Answer{std::move(x)};
}

int status(const Exchange& x) noexcept { return x.status_; }
const Headers& headers(const Exchange& x) noexcept { return x.headers_; }

const std::string& final_url(Exchange& x) {
  if (!x.final_url_) x.final_url_ = url_targets().normal_form(x.out_.url);
  return *x.final_url_;
}

asio::awaitable<Result<std::optional<std::string>>> next(std::shared_ptr<Exchange> x) {
  if (!x) co_return std::optional<std::string>();
  std::string out;
  for (;;) {
    if (x->failure_) co_return support::fail(Error(*x->failure_));
    if (x->cancelled_) co_return support::fail(x->our_error());
    if (!x->body_done_) {
      // What arrived is given before a limit's end is.
      if (!drain(*x, out)) co_return support::fail(Error(*x->failure_));
      if (x->body_.done()) release(*x);
    }
    if (!out.empty()) co_return std::optional<std::string>(std::move(out));
    if (x->body_done_) co_return std::optional<std::string>();
    if (!x->connected()) {
      x->failure_ = x->our_error();
      co_return support::fail(Error(*x->failure_));
    }
    auto [ec, n] = co_await read_more(*x);
    if (ec) {
      x->failure_ = read_failure(*x, ec);
      x->stop_guard();
      co_return support::fail(Error(*x->failure_));
    }
    if (n == 0) {
      // The end of the connection ends a body that runs to it; any other is cut short.
      x->close_socket();
      if (x->body_.kind() != BodyReader::Kind::close) {
        x->failure_ = cut_short(*x);
        x->stop_guard();
        co_return support::fail(Error(*x->failure_));
      }
      x->body_.start(BodyReader::Kind::none);
      release(*x);
    }
  }
}

asio::awaitable<Result<std::string>> read_all(std::shared_ptr<Exchange> x) {
  std::string all;
  if (!x) co_return all;
  const std::size_t limit = x->out_.answer_limit;
  auto too_large = [&] {
    std::string().swap(all);
    x->close_socket();
    x->failure_ = Error{ErrorKind::too_large,
                        "error reading response body for url (" + support::without_userinfo(x->out_.url) +
                            "): answer too large"};
    x->body_done_ = true;
    x->stop_guard();
    return support::fail(Error(*x->failure_));
  };
  if (!x->body_done_) {
    if (auto length = x->body_.length_left(); length && *length > limit) co_return too_large();
  }
  for (;;) {
    auto chunk = co_await next(x);
    if (!chunk) co_return support::fail(std::move(chunk).error());
    if (!*chunk) co_return std::move(all);
    if ((*chunk)->size() > limit - std::min(limit, all.size())) co_return too_large();
    if (all.empty())
      all = std::move(**chunk);
    else
      all += **chunk;
  }
}

void cancel(Exchange& x) noexcept {
  if (x.body_done_ && !x.connected()) return;
  if (!x.body_done_) x.cancelled_ = true;
  x.close_socket();
  x.body_done_ = true;
  x.stop_guard();
}

}  // namespace lumivane::http::detail::direct

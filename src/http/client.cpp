// libcurl's multi interface driven by the Asio event loop.
//
// Each execution context has one curl multi handle, and with it one connection cache, that
// every client's requests on that context go through; a client only carries options, which
// are set on each request's own easy handle. The multi is made by the first request, bound
// to the context's executor and driven entirely by that loop:
// - CURLMOPT_SOCKETFUNCTION: every socket curl wants watched is wrapped in a
//   posix::stream_descriptor (never owning it: it is released, not closed, when curl says
//   REMOVE, because curl closes its own sockets). Waits are re-armed after each call into
//   curl, and an Asio wait re-checks readiness when it starts, so nothing is lost although
//   the reactor is edge-triggered.
// - CURLMOPT_TIMERFUNCTION: one steady_timer; when it fires curl runs its timeouts. Curl also
//   arms it with 0 ms to be called back soon (after a transfer is added or unpaused).
// - The write callback appends to the transfer's buffer and wakes its reader. A streaming
//   transfer whose buffer is full returns CURL_WRITEFUNC_PAUSE; the reader unpauses it after
//   taking the buffer.
// - Cancelling a transfer removes its easy handle from the multi, which closes the
//   connection.
// Nothing of the caller runs inside a curl call: readers are woken by cancelling their wake
// timer, which posts the completion, so a reader never re-enters curl from a callback.
//
// Shutdown of the io_context: the per-context service that owns the multi tears it down while
// the context's services still exist, so streams dropped later only free memory.

#include "http/client.hpp"
#include "http/direct.hpp"

#include "support/text.hpp"
#include "support/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace lumivane::http {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace detail {

namespace {
// Bytes a streaming transfer holds for its reader before it is paused.
constexpr std::size_t stream_buffer_limit = 256 * 1024;
constexpr long max_redirects = 10;
// Idle connections the shared cache keeps; beyond that curl closes the oldest. A burst of more
// streams than this opens the rest anew the next time (each a connect on the way to the first
// token); 256 is what a proxy in front of a model server commonly keeps.
constexpr long max_idle_connections = 256;
// Easy handles kept for reuse once their transfer is over (reset, keeping their buffers).
constexpr std::size_t max_spare_handles = 64;

// A body read whole that grows past `small_whole_body` gets room for its whole bound at once
// (when that is at most `room_at_once`): no copy on each doubling, and no old and new block
// held together, so a large answer costs its own bytes (the untouched rest of the block is
// never paged in) and the block goes back to the system when it is freed.
constexpr std::size_t small_whole_body = 1024 * 1024;
constexpr std::size_t room_at_once = 64 * 1024 * 1024;

void make_room(std::string& body, std::size_t incoming, std::size_t limit) {
  if (body.size() + incoming > small_whole_body && body.capacity() < limit && limit <= room_at_once)
    body.reserve(limit);
}
}  // namespace

class Multi;

// Owns the one multi (the connection pool) of an execution context and tears it down when
// the context shuts down.
class CurlService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit CurlService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // The context's pool, made on first use and bound to the executor `ex` of that first
  // request (every executor of the context runs on its one runtime thread). Null when the
  // context has shut down or curl could not make a multi handle.
  std::shared_ptr<Multi> pool(const asio::any_io_executor& ex);
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  void shutdown() override;

  std::mutex mu_;
  std::shared_ptr<Multi> multi_;
  bool stopped_ = false;
};

asio::execution_context::id CurlService::id;

struct SocketState {
  SocketState(const asio::any_io_executor& ex, curl_socket_t s) : desc(ex), fd(s) {}
  asio::posix::stream_descriptor desc;
  curl_socket_t fd;
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<Multi> m, const asio::any_io_executor& ex, bool stream);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void wake() { wake_timer.cancel(); }
  void finalize_headers();
  void finish(CURLcode rc);
  void abort() noexcept;
  // Ends the transfer here with `rc` (the reader sees it after what is buffered).
  void stop(CURLcode rc) noexcept;
  // Bytes of the answer arrived (or the reader took the buffer of a paused transfer).
  void heard() { last_heard = std::chrono::steady_clock::now(); }
  // Watches for silence: the transfer fails once nothing was heard for idle_limit.
  void watch_silence();

  std::shared_ptr<Multi> multi;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  std::string url;  // as given, for error texts
  std::optional<std::chrono::milliseconds> connect_limit;
  std::optional<std::chrono::milliseconds> total_limit;
  std::optional<std::chrono::milliseconds> idle_limit;
  std::size_t answer_limit = kDefaultAnswerLimit;
  Redirects redirects = Redirects::follow;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool streaming;

  int status = 0;
  std::vector<Headers::Field> raw_headers;  // of the answer being received
  Headers headers;                          // of the final answer, once headers_final
  std::string final_url;                    // once headers_final
  bool headers_final = false;
  std::string buffer;
  bool paused = false;
  std::chrono::steady_clock::time_point last_heard{};

  bool too_large = false;     // the body went past answer_limit
  bool silent = false;        // ended by the silence limit
  bool redirect_kept = false;  // a redirect to another origin, kept as the answer

  bool in_multi = false;
  bool done = false;
  bool cancelled = false;
  CURLcode result = CURLE_OK;

  asio::steady_timer wake_timer;
  asio::steady_timer idle_timer;
};

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(const asio::any_io_executor& ex);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  bool is_shut_down() const { return shut_; }

  // An easy handle for a new transfer: a spare one when there is one.
  CURL* take_handle();
  // Takes back the handle of a transfer that has left the multi: reset and kept, or cleaned up.
  void give_back(CURL* easy);

  CURLMcode add(Transfer& t);
  // Runs at once what curl asked to be called back for "at once" (a transfer just added
  // connects and sends now instead of a loop turn later). Not from inside a curl callback.
  void kick();
  void remove(Transfer& t);
  void shutdown();

 private:
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);

  void watch(curl_socket_t s, int what);
  void forget(curl_socket_t s);
  void arm(const std::shared_ptr<SocketState>& st);
  void on_ready(const std::shared_ptr<SocketState>& st, int select_bit);
  void set_timer(long timeout_ms);
  void action(curl_socket_t s, int ev_bitmask);
  void collect_done();

  asio::any_io_executor ex_;
  CURLM* multi_ = nullptr;
  std::optional<asio::steady_timer> timer_;
  std::chrono::steady_clock::time_point timer_deadline_{};
  bool timer_armed_ = false;       // timer_ waits for timer_deadline_
  std::uint64_t timer_arming_ = 0;  // counts the waits armed on timer_
  bool immediate_pending_ = false;  // a timeout action is posted
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketState>> sockets_;
  std::unordered_set<Transfer*> transfers_;
  std::vector<CURL*> spare_handles_;
  bool shut_ = false;
};

std::shared_ptr<Multi> CurlService::pool(const asio::any_io_executor& ex) {
  std::lock_guard lock(mu_);
  if (stopped_) return nullptr;
  if (!multi_) {
    auto m = std::make_shared<Multi>(ex);
    if (m->is_shut_down()) return nullptr;
    multi_ = std::move(m);
  }
  return multi_;
}

void CurlService::shutdown() {
  std::shared_ptr<Multi> m;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    m = std::move(multi_);
  }
  if (m) m->shutdown();
}

// ---- Multi ----------------------------------------------------------------------------

Multi::Multi(const asio::any_io_executor& ex) : ex_(ex) {
  multi_ = curl_multi_init();
  if (!multi_) {
    shut_ = true;
    return;
  }
  timer_.emplace(ex_);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_idle_connections);
}

Multi::~Multi() { shutdown(); }

void Multi::shutdown() {
  if (shut_) return;
  shut_ = true;
  std::vector<Transfer*> active(transfers_.begin(), transfers_.end());
  for (Transfer* t : active) {
    curl_multi_remove_handle(multi_, t->easy);
    t->in_multi = false;
    if (!t->done) {
      t->done = true;
      t->cancelled = true;
      t->result = CURLE_ABORTED_BY_CALLBACK;
    }
  }
  transfers_.clear();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  // Give the sockets back to curl before it closes them.
  for (auto& [fd, st] : sockets_) {
    st->closed = true;
    st->desc.release();
  }
  sockets_.clear();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  for (CURL* easy : spare_handles_) curl_easy_cleanup(easy);
  spare_handles_.clear();
  timer_.reset();
}

CURLMcode Multi::add(Transfer& t) {
  if (shut_) return CURLM_BAD_HANDLE;
  CURLMcode rc = curl_multi_add_handle(multi_, t.easy);
  if (rc == CURLM_OK) {
    t.in_multi = true;
    transfers_.insert(&t);
  }
  return rc;
}

CURL* Multi::take_handle() {
  if (spare_handles_.empty()) return curl_easy_init();
  CURL* easy = spare_handles_.back();
  spare_handles_.pop_back();
  return easy;
}

void Multi::give_back(CURL* easy) {
  if (shut_ || spare_handles_.size() >= max_spare_handles) {
    curl_easy_cleanup(easy);
    return;
  }
  curl_easy_reset(easy);
  spare_handles_.push_back(easy);
}

void Multi::kick() {
  if (!immediate_pending_ || shut_) return;
  immediate_pending_ = false;
  action(CURL_SOCKET_TIMEOUT, 0);
}

void Multi::remove(Transfer& t) {
  if (!t.in_multi) return;
  t.in_multi = false;
  transfers_.erase(&t);
  if (!shut_) curl_multi_remove_handle(multi_, t.easy);
}

int Multi::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<Multi*>(userp);
  if (what == CURL_POLL_REMOVE) {
    self->forget(s);
    return 0;
  }
  self->watch(s, what);
  return 0;
}

int Multi::on_timer(CURLM*, long timeout_ms, void* userp) {
  static_cast<Multi*>(userp)->set_timer(timeout_ms);
  return 0;
}

void Multi::watch(curl_socket_t s, int what) {
  auto& st = sockets_[s];
  if (!st) {
    st = std::make_shared<SocketState>(ex_, s);
    boost::system::error_code ec;
    st->desc.assign(s, ec);
    if (ec) {
      sockets_.erase(s);
      return;
    }
  }
  st->want = what;
  arm(st);
}

void Multi::forget(curl_socket_t s) {
  auto it = sockets_.find(s);
  if (it == sockets_.end()) return;
  auto st = std::move(it->second);
  sockets_.erase(it);
  st->closed = true;
  st->desc.release();  // cancels the waits; curl closes the socket itself
}

void Multi::arm(const std::shared_ptr<SocketState>& st) {
  if (st->closed) return;
  std::weak_ptr<Multi> weak = weak_from_this();
  if ((st->want & CURL_POLL_IN) && !st->reading) {
    st->reading = true;
    st->desc.async_wait(asio::posix::stream_descriptor::wait_read, [weak, st](boost::system::error_code ec) {
      st->reading = false;
      if (ec || st->closed) return;
      if (auto m = weak.lock()) m->on_ready(st, CURL_CSELECT_IN);
    });
  }
  if ((st->want & CURL_POLL_OUT) && !st->writing) {
    st->writing = true;
    st->desc.async_wait(asio::posix::stream_descriptor::wait_write, [weak, st](boost::system::error_code ec) {
      st->writing = false;
      if (ec || st->closed) return;
      if (auto m = weak.lock()) m->on_ready(st, CURL_CSELECT_OUT);
    });
  }
}

void Multi::on_ready(const std::shared_ptr<SocketState>& st, int select_bit) {
  if (shut_) return;
  int wanted = select_bit == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if (st->want & wanted) action(st->fd, select_bit);
  // Curl may not have drained the socket; a new wait checks readiness again.
  if (!st->closed && !shut_) arm(st);
}

// Curl moves its timer several times per request. Arming the loop's earliest timer costs a
// system call, so the timer is only moved when the deadline really changes: "at once" runs as a
// posted action, and a deadline within a millisecond of the armed one keeps the armed one.
// (Cancelling costs no call: the loop's timer then fires once for nothing.)
void Multi::set_timer(long timeout_ms) {
  if (shut_ || !timer_) return;
  if (timeout_ms < 0) {
    timer_->cancel();
    timer_armed_ = false;
    return;
  }
  std::weak_ptr<Multi> weak = weak_from_this();
  if (timeout_ms == 0) {
    if (immediate_pending_) return;
    immediate_pending_ = true;
    asio::post(ex_, [weak] {
      if (auto m = weak.lock()) m->kick();  // nothing left when a kick() ran it already
    });
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (timer_armed_) {
    const auto drift = deadline > timer_deadline_ ? deadline - timer_deadline_ : timer_deadline_ - deadline;
    if (drift < std::chrono::milliseconds(1)) return;
  }
  timer_deadline_ = deadline;
  timer_armed_ = true;
  const std::uint64_t arming = ++timer_arming_;
  timer_->expires_at(deadline);
  timer_->async_wait([weak, arming](boost::system::error_code ec) {
    if (ec) return;
    auto m = weak.lock();
    if (!m) return;
    // A wait that had already run out when the timer was armed again is not the armed one.
    if (arming == m->timer_arming_) m->timer_armed_ = false;
    if (!m->shut_) m->action(CURL_SOCKET_TIMEOUT, 0);
  });
}

void Multi::action(curl_socket_t s, int ev_bitmask) {
  auto keep = shared_from_this();
  int running = 0;
  curl_multi_socket_action(multi_, s, ev_bitmask, &running);
  collect_done();
}

void Multi::collect_done() {
  int left = 0;
  while (!shut_) {
    CURLMsg* msg = curl_multi_info_read(multi_, &left);
    if (!msg) break;
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    if (t && transfers_.count(t)) {
      remove(*t);
      t->finish(rc);
    } else {
      curl_multi_remove_handle(multi_, easy);
    }
  }
}

// ---- Transfer -------------------------------------------------------------------------

Transfer::Transfer(std::shared_ptr<Multi> m, const asio::any_io_executor& ex, bool stream)
    : multi(std::move(m)), streaming(stream), wake_timer(ex), idle_timer(ex) {
  easy = multi ? multi->take_handle() : curl_easy_init();
}

Transfer::~Transfer() {
  if (in_multi && multi) multi->remove(*this);
  if (easy) {
    if (multi)
      multi->give_back(easy);
    else
      curl_easy_cleanup(easy);
  }
  if (header_list) curl_slist_free_all(header_list);
}

void Transfer::finalize_headers() {
  if (headers_final) return;
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  status = static_cast<int>(code);
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) final_url = effective;
  headers.clear();
  for (auto& [name, value] : raw_headers) headers.add(std::move(name), std::move(value));
  raw_headers.clear();
  headers_final = true;
}

void Transfer::finish(CURLcode rc) {
  if (done) return;
  done = true;
  // Curl ends a transfer whose header callback refused to go on as a write error; for a
  // redirect kept as the answer that is the normal end.
  result = redirect_kept ? CURLE_OK : rc;
  if (result == CURLE_OK) finalize_headers();
  if (too_large) std::string().swap(buffer);
  idle_timer.cancel();
  wake();
}

void Transfer::abort() noexcept {
  if (done) return;
  stop(CURLE_ABORTED_BY_CALLBACK);
  cancelled = true;
}

void Transfer::stop(CURLcode rc) noexcept {
  if (done) return;
  if (in_multi && multi) multi->remove(*this);
  done = true;
  result = rc;
  if (too_large) std::string().swap(buffer);
  idle_timer.cancel();
  wake_timer.cancel();
}

void Transfer::watch_silence() {
  if (!idle_limit || done) return;
  idle_timer.expires_at(last_heard + *idle_limit);
  idle_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    const std::shared_ptr<Transfer> t = weak.lock();
    if (!t || t->done) return;
    const auto now = std::chrono::steady_clock::now();
    // A paused transfer waits for its reader, not for the peer: silence counts again from
    // the moment the reader lets it go on.
    if (t->paused) t->last_heard = now;
    if (now - t->last_heard < *t->idle_limit) {
      t->watch_silence();
      return;
    }
    t->silent = true;
    t->stop(CURLE_OPERATION_TIMEDOUT);
  });
}

namespace {

// A header line's name or value without surrounding blanks and its line end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return support::trim_ows(s);
}

// Whether the answer announces (Content-Length) more body bytes than `t` may keep.
bool announced_too_large(Transfer& t) {
  curl_off_t length = -1;
  return curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
         static_cast<std::uint64_t>(length) > t.answer_limit;
}

// The origin of the address `u` holds, written out by libcurl (which also resolved it, when it
// was relative); none without a port, given or the scheme's default.
std::optional<support::Origin> origin_of(CURLU* u) {
  char* url = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &url, 0) != CURLUE_OK || !url) return std::nullopt;
  std::optional<support::Origin> origin = support::origin_of(url);
  curl_free(url);
  if (origin && !origin->port) return std::nullopt;
  return origin;
}

// Whether the redirect to `location` (absolute, or relative to where the answer came from)
// leads to the origin the request was sent to.
bool stays_on_origin(Transfer& t, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return false;
  std::optional<support::Origin> from, to;
  if (curl_url_set(u, CURLUPART_URL, t.url.c_str(), 0) == CURLUE_OK) from = origin_of(u);
  char* effective = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective &&
      curl_url_set(u, CURLUPART_URL, effective, 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK)
    to = origin_of(u);
  curl_url_cleanup(u);
  return from && to && *from == *to;
}

size_t on_header(char* data, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * nitems;
  t->heard();
  if (t->headers_final) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {  // a new answer begins (after an interim one or a redirect)
    t->raw_headers.clear();
    return len;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code <= 199) return len;  // interim answer, the real one follows
    if (code >= 300 && code <= 399) {
      auto location = std::find_if(t->raw_headers.begin(), t->raw_headers.end(),
                                   [](const Headers::Field& f) { return iequals(f.first, "location"); });
      if (location != t->raw_headers.end()) {
        if (t->redirects == Redirects::follow || stays_on_origin(*t, location->second))
          return len;  // curl follows it (or fails the transfer)
        // Not followed: this answer is the answer. Refusing the rest ends the transfer
        // before curl can follow (finish() takes that end as a normal one).
        t->redirect_kept = true;
        t->finalize_headers();
        t->wake();
        return 0;
      }
    }
    t->finalize_headers();
    t->wake();
    if (!t->streaming && announced_too_large(*t)) {
      t->too_large = true;  // refused before any of the body is read
      return 0;
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
    if (!t->raw_headers.empty()) {
      std::string& value = t->raw_headers.back().second;
      value += ' ';
      value += trim(line);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->raw_headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return len;
}

size_t on_write(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * nmemb;
  t->heard();
  if (!t->streaming && len > t->answer_limit - std::min(t->answer_limit, t->buffer.size())) {
    t->too_large = true;
    return 0;  // curl ends the transfer; finish() frees what was kept
  }
  if (t->streaming && !t->buffer.empty() && t->buffer.size() + len > stream_buffer_limit) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->finalize_headers();
  if (!t->streaming) make_room(t->buffer, len, t->answer_limit);
  t->buffer.append(data, len);
  t->wake();
  return len;
}

std::string error_url(Transfer& t) {
  long redirects = 0;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  char* effective = nullptr;
  if (redirects > 0 && curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    return support::without_userinfo(effective);
  return support::without_userinfo(t.url);
}

std::string curl_detail(Transfer& t, CURLcode rc) {
  std::string detail = t.errbuf;
  if (detail.empty()) detail = curl_easy_strerror(rc);
  return detail;
}

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

std::string timeout_detail(Transfer& t, CURLcode rc) {
  curl_off_t connected = 0, tls_done = 0;
  curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &tls_done);
  char* scheme = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_SCHEME, &scheme);
  bool https = scheme && std::string_view(scheme).size() == 5 && (scheme[4] == 's' || scheme[4] == 'S');
  bool connecting = connected == 0 || (https && tls_done == 0);
  if (connecting && t.connect_limit && (!t.total_limit || *t.connect_limit <= *t.total_limit))
    return "connection timed out after " + ms_text(*t.connect_limit);
  if (t.total_limit) return "operation timed out after " + ms_text(*t.total_limit);
  return "timed out: " + curl_detail(t, rc);
}

Error make_error(Transfer& t) {
  const CURLcode rc = t.result;
  Error e;
  std::string detail;
  if (t.too_large) {
    e.kind = ErrorKind::too_large;
    e.text = "error reading response body for url (" + error_url(t) + "): answer too large";
    return e;
  }
  switch (rc) {
    case CURLE_COULDNT_CONNECT: {
      e.kind = ErrorKind::connect;
      long os_errno = 0;
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
      detail = "could not connect: " +
               (os_errno != 0 ? std::string(std::strerror(static_cast<int>(os_errno))) : curl_detail(t, rc));
      break;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      e.kind = ErrorKind::connect;
      detail = "could not connect: " + curl_detail(t, rc);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      e.kind = ErrorKind::timeout;
      detail = t.silent ? "no data received for " + ms_text(*t.idle_limit) : timeout_detail(t, rc);
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      e.kind = ErrorKind::connect;
      detail = "TLS handshake failed: " + curl_detail(t, rc);
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      e.kind = ErrorKind::other;
      detail = t.cancelled ? "request cancelled" : curl_detail(t, rc);
      break;
    default:
      e.kind = ErrorKind::other;
      detail = curl_detail(t, rc);
      break;
  }
  e.text = (t.headers_final ? "error reading response body for url (" : "error sending request for url (") +
           error_url(t) + "): " + detail;
  return e;
}

Error request_error(std::string_view url, std::string detail) {
  return Error{ErrorKind::other, "error sending request for url (" + support::without_userinfo(url) + "): " + detail};
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Checks that `url` is an absolute http or https URL; returns the problem otherwise.
std::optional<std::string> check_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return "out of memory";
  std::optional<std::string> problem;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    problem = std::string("invalid URL: ") + curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
      problem = "invalid URL: no scheme";
    } else {
      std::string_view sv(scheme);
      if (!iequals(sv, "http") && !iequals(sv, "https")) problem = "unsupported URL scheme \"" + std::string(sv) + "\"";
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return problem;
}

// What makes a request's headers (merged with the client's) unfit to send.
std::optional<Error> check_headers(const Request& req, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) return request_error(req.url, "invalid header name");
    if (!is_field_value(value)) return request_error(req.url, "invalid value for header " + name);
  }
  return std::nullopt;
}

// What makes a request unfit to send.
std::optional<Error> check_request(const Request& req, const Headers& headers) {
  if (auto problem = check_url(req.url)) return request_error(req.url, *problem);
  if (!is_token(req.method)) return request_error(req.url, "invalid HTTP method");
  return check_headers(req, headers);
}

}  // namespace

// Starts the exchanges of every client: the client's options go on the request's own easy
// handle, the transfer joins the shared pool of the awaiting coroutine's context.
struct Exchange {
  static StreamResponse make_stream(std::shared_ptr<Transfer> t) { return StreamResponse(std::move(t)); }

  static std::variant<std::shared_ptr<Multi>, Error> pool_for(const asio::any_io_executor& ex, std::string_view url) {
    global_init();
    auto& service = asio::use_service<CurlService>(asio::query(ex, asio::execution::context));
    if (auto m = service.pool(ex)) return m;
    return request_error(url,
                         service.stopped() ? "the event loop has shut down" : "could not create a connection pool");
  }

  static StreamResponse make_direct_stream(std::shared_ptr<direct::Exchange> x) { return StreamResponse(std::move(x)); }

  static std::variant<std::shared_ptr<Transfer>, Error> start(const asio::any_io_executor& ex,
                                                              const ClientOptions& options, Request req,
                                                              bool streaming, long redirects_left = max_redirects) {
    Headers headers = Headers::merged(options.default_headers, req.headers);
    if (auto problem = check_request(req, headers)) return std::move(*problem);

    auto m = pool_for(ex, req.url);
    if (auto* e = std::get_if<Error>(&m)) return std::move(*e);
    auto t = std::make_shared<Transfer>(std::get<std::shared_ptr<Multi>>(std::move(m)), ex, streaming);
    if (!t->easy) return request_error(req.url, "could not create a transfer");
    t->url = req.url;
    t->request_body = std::move(req.body);
    t->connect_limit = options.connect_timeout;
    t->total_limit = req.timeout ? req.timeout : options.total_timeout;
    t->idle_limit = options.idle_timeout;
    t->answer_limit = req.answer_limit;
    t->redirects = options.redirects;

    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, redirects_left);
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (t->connect_limit)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(1, t->connect_limit->count())));
    if (t->total_limit)
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, t->total_limit->count())));

    const std::string& method = req.method;
    const bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (t->request_body.empty() && !body_method) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // "Name:" with nothing after it tells curl to leave out a header of its own;
    // "Name;" sends a header with an empty value.
    auto append = [&](const std::string& line) {
      if (curl_slist* l = curl_slist_append(t->header_list, line.c_str())) t->header_list = l;
    };
    for (const auto& [name, value] : headers) append(value.empty() ? name + ";" : name + ": " + value);
    // Curl would add "Expect: 100-continue" to a large body and wait for the go-ahead.
    if (!headers.contains("expect")) append("Expect:");
    if (method != "HEAD" && method != "GET" && !headers.contains("content-type")) append("Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    if (t->multi->add(*t) != CURLM_OK) return request_error(req.url, "could not start the transfer");
    t->heard();
    t->watch_silence();
    t->multi->kick();
    return t;
  }
};

namespace {

// Waits until something happened to `t` (headers, data, end). When the awaiting task is
// cancelled meanwhile, the transfer is stopped and operation_aborted is thrown.
asio::awaitable<void> wait_change(std::shared_ptr<Transfer> t) {
  t->wake_timer.expires_at(asio::steady_timer::time_point::max());
  co_await t->wake_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    t->abort();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Stops the transfer when the coroutine that owns it leaves early (an exception thrown
// through it), so a transfer never runs on without a reader.
struct AbortGuard {
  std::shared_ptr<Transfer>* t;
  ~AbortGuard() {
    if (t && *t) (*t)->abort();
  }
};

// The direct way's request (see direct.hpp) for `req` when it can take it, or the failure its
// headers make; neither when libcurl sends it.
struct DirectStart {
  std::optional<direct::Outgoing> out;
  std::optional<Error> error;
};

DirectStart direct_start(const ClientOptions& options, Request& req) {
  DirectStart start;
  Headers headers = Headers::merged(options.default_headers, req.headers);
  // libcurl's part checks what it sends itself. A request that can go the direct way has a
  // sound http URL and one of its methods already; its headers are checked here.
  std::optional<direct::Target> target = direct::eligible(req, headers);
  if (!target) return start;
  if (auto problem = check_headers(req, headers)) {
    start.error = std::move(*problem);
    return start;
  }
  direct::Outgoing& out = start.out.emplace();
  out.method = req.method;
  out.url = req.url;
  out.target = std::move(*target);
  out.headers = std::move(headers);
  out.body = std::move(req.body);
  out.answer_limit = req.answer_limit;
  out.connect_limit = options.connect_timeout;
  out.total_limit = req.timeout ? req.timeout : options.total_timeout;
  out.idle_limit = options.idle_timeout;
  out.redirects = options.redirects;
  return start;
}

// The options libcurl's part of an exchange runs with after the direct way followed a redirect:
// the client's, without its default headers (the request carries them already, less those a
// redirect to another origin dropped).
ClientOptions options_after_redirect(const ClientOptions& options) {
  ClientOptions leg = options;
  leg.default_headers = {};
  return leg;
}

asio::awaitable<Result<Response>> run_send(std::shared_ptr<const ClientOptions> options, Request req) {
  auto ex = co_await asio::this_coro::executor;
  bool redirected = false;
  if (DirectStart start = direct_start(*options, req); start.error) {
    co_return support::fail(std::move(*start.error));
  } else if (start.out) {
    auto outcome = co_await direct::open(std::move(*start.out));
    if (auto* answer = std::get_if<direct::Answer>(&outcome)) {
      auto body = co_await direct::read_all(answer->exchange);
      if (!body) co_return support::fail(std::move(body).error());
      Response r;
      r.status = direct::status(*answer->exchange);
      r.headers = direct::headers(*answer->exchange);
      r.body = std::move(*body);
      r.final_url = direct::final_url(*answer->exchange);
      co_return r;
    }
    if (auto* error = std::get_if<Error>(&outcome)) co_return support::fail(std::move(*error));
    // A redirect the direct way followed: libcurl sends the next request.
    req = std::move(std::get<direct::Follow>(outcome).next);
    redirected = true;
  }
  const ClientOptions leg = redirected ? options_after_redirect(*options) : ClientOptions{};
  auto started = Exchange::start(ex, redirected ? leg : *options, std::move(req), false,
                                 redirected ? max_redirects - 1 : max_redirects);
  if (auto* e = std::get_if<Error>(&started)) co_return support::fail(std::move(*e));
  auto t = std::get<std::shared_ptr<Transfer>>(std::move(started));
  AbortGuard guard{&t};
  while (!t->done) co_await wait_change(t);
  if (t->result != CURLE_OK) co_return support::fail(make_error(*t));
  Response r;
  r.status = t->status;
  r.headers = std::move(t->headers);
  r.body = std::move(t->buffer);
  r.final_url = std::move(t->final_url);
  co_return r;
}

// libcurl's way of a streamed exchange; `redirected`: the rest of a redirect the direct way
// followed, with one redirect fewer left.
asio::awaitable<Result<StreamResponse>> stream_by_curl(std::shared_ptr<const ClientOptions> options, Request req,
                                                       bool redirected) {
  auto ex = co_await asio::this_coro::executor;
  const ClientOptions leg = redirected ? options_after_redirect(*options) : ClientOptions{};
  auto started = Exchange::start(ex, redirected ? leg : *options, std::move(req), true,
                                 redirected ? max_redirects - 1 : max_redirects);
  if (auto* e = std::get_if<Error>(&started)) co_return support::fail(std::move(*e));
  auto t = std::get<std::shared_ptr<Transfer>>(std::move(started));
  AbortGuard guard{&t};
  while (!t->headers_final && !t->done) co_await wait_change(t);
  if (t->done && t->result != CURLE_OK && !t->headers_final) co_return support::fail(make_error(*t));
  guard.t = nullptr;
  co_return Exchange::make_stream(std::move(t));
}

using DirectOutcome = std::variant<direct::Answer, direct::Follow, Error>;

// The direct way of a streamed exchange; a redirect it follows goes on libcurl's way. `opened`:
// direct::open's exchange, made (not yet run) by the caller, so this frame holds no request.
asio::awaitable<Result<StreamResponse>> stream_direct(std::shared_ptr<const ClientOptions> options,
                                                      asio::awaitable<DirectOutcome> opened) {
  auto outcome = co_await std::move(opened);
  if (auto* answer = std::get_if<direct::Answer>(&outcome))
    co_return Exchange::make_direct_stream(std::move(answer->exchange));
  if (auto* error = std::get_if<Error>(&outcome)) co_return support::fail(std::move(*error));
  co_return co_await stream_by_curl(std::move(options), std::move(std::get<direct::Follow>(outcome).next), true);
}

asio::awaitable<Result<StreamResponse>> stream_failed(Error error) { co_return support::fail(std::move(error)); }

// A plain function: each way is a coroutine of its own, so neither carries the other's state.
asio::awaitable<Result<StreamResponse>> run_stream(std::shared_ptr<const ClientOptions> options, Request req) {
  DirectStart start = direct_start(*options, req);
  if (start.error) return stream_failed(std::move(*start.error));
  if (start.out) return stream_direct(std::move(options), direct::open(std::move(*start.out)));
  return stream_by_curl(std::move(options), std::move(req), false);
}

asio::awaitable<Result<std::optional<std::string>>> next_chunk(std::shared_ptr<Transfer> t) {
  if (!t) co_return std::optional<std::string>();
  for (;;) {
    if (!t->buffer.empty()) {
      std::string out;
      out.swap(t->buffer);
      if (t->paused && !t->done) {
        t->paused = false;
        t->heard();  // silence counts from here, not from when the reader fell behind
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      co_return std::optional<std::string>(std::move(out));
    }
    if (t->done) {
      if (t->result == CURLE_OK) co_return std::optional<std::string>();
      co_return support::fail(make_error(*t));
    }
    co_await wait_change(t);
  }
}

asio::awaitable<Result<std::string>> read_rest(std::shared_ptr<Transfer> t) {
  std::string all;
  if (t && !t->done && announced_too_large(*t)) {
    t->too_large = true;
    t->stop(CURLE_WRITE_ERROR);
    co_return support::fail(make_error(*t));
  }
  for (;;) {
    auto chunk = co_await next_chunk(t);
    if (!chunk.has_value()) co_return support::fail(std::move(chunk).error());
    if (!chunk.value()) co_return std::move(all);
    if (chunk.value()->size() > t->answer_limit - std::min(t->answer_limit, all.size())) {
      std::string().swap(all);
      t->too_large = true;
      t->stop(CURLE_WRITE_ERROR);
      co_return support::fail(make_error(*t));
    }
    make_room(all, chunk.value()->size(), t->answer_limit);
    all += *chunk.value();
  }
}

}  // namespace
}  // namespace detail

// ---- public API -----------------------------------------------------------------------

StreamResponse::StreamResponse(std::shared_ptr<detail::Transfer> t) noexcept : t_(std::move(t)) {}
StreamResponse::StreamResponse(std::shared_ptr<detail::direct::Exchange> d) noexcept : d_(std::move(d)) {}
StreamResponse::StreamResponse(StreamResponse&&) noexcept = default;

StreamResponse& StreamResponse::operator=(StreamResponse&& other) noexcept {
  if (this != &other) {
    cancel();
    t_ = std::move(other.t_);
    d_ = std::move(other.d_);
  }
  return *this;
}

StreamResponse::~StreamResponse() { cancel(); }

int StreamResponse::status() const noexcept {
  if (d_) return detail::direct::status(*d_);
  return t_ ? t_->status : 0;
}

const Headers& StreamResponse::headers() const noexcept {
  static const Headers none;
  if (d_) return detail::direct::headers(*d_);
  return t_ ? t_->headers : none;
}

const std::string& StreamResponse::final_url() const noexcept {
  static const std::string none;
  if (d_) return detail::direct::final_url(*d_);
  return t_ ? t_->final_url : none;
}

boost::asio::awaitable<Result<std::optional<std::string>>> StreamResponse::next() {
  if (d_) return detail::direct::next(d_);
  return detail::next_chunk(t_);
}

boost::asio::awaitable<Result<std::string>> StreamResponse::read_all() {
  if (d_) return detail::direct::read_all(d_);
  return detail::read_rest(t_);
}

void StreamResponse::cancel() noexcept {
  if (t_) t_->abort();
  if (d_) detail::direct::cancel(*d_);
}

namespace {
constinit const ClientOptions no_options{};
}  // namespace

// The default client shares one static set of options (owned by nobody, so no allocation).
Client::Client() noexcept : options_(std::shared_ptr<const ClientOptions>(), &no_options) {}

Client::Client(ClientOptions options) : options_(std::make_shared<const ClientOptions>(std::move(options))) {}

boost::asio::awaitable<Result<Response>> Client::send(Request request) const {
  return detail::run_send(options_, std::move(request));
}

boost::asio::awaitable<Result<StreamResponse>> Client::stream(Request request) const {
  return detail::run_stream(options_, std::move(request));
}

}  // namespace lumivane::http

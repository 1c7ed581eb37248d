/*
 * Runs a small scripted HTTP/1.1 server on real IPv4 sockets, with an accept thread and one worker
 * thread per connection. A worker parses a request, finds its reply by method and path, records
 * the request, then sends, delays, holds or drops the reply as scripted. Scripts, request log,
 * counters and open sockets share one mutex, and a condition variable wakes waiting tests. A byte
 * left unread in the stop pipe wakes the threads' polls at shutdown. Beside the server stand a
 * gate for holding streams, a port that refuses connections and a listener whose queue is kept
 * full.
 */
#include "harness/fake_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lumivane::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Changes ASCII letters only and ignores the locale, which is what header names need.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Drops a header of the same name in any letter case first, so scripting Content-Type twice sends
// only the later value.
void set_header(std::vector<std::pair<std::string, std::string>>& headers, std::string name, std::string value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }),
                headers.end());
  headers.emplace_back(std::move(name), std::move(value));
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

const char* phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      // Any other code, such as 415, gets this filler; clients go by the number, not the phrase.
      return "Status";
  }
}

// The host must be a dotted IPv4 address: inet_pton resolves no names, so localhost throws. Port 0
// lets the system choose a free port at bind.
sockaddr_in loopback(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("fake peer: not an IPv4 address: " + host);
  return addr;
}

// Asks the socket for its port, which is how the number chosen for a bind to port 0 becomes known.
std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL makes
    // a closed connection an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The callers count only client_gone as a client abort; stopping ends the connection without
// counting.
enum class Waited { elapsed, client_gone, stopping };

// Waits `d` (forever when nullopt), watching for the client closing the connection and
// for the peer stopping.
Waited pause_on(int fd, int stop_fd, std::optional<milliseconds> d) {
  const auto deadline = d ? Clock::now() + *d : Clock::time_point::max();
  bool watch_client = true;
  for (;;) {
    int timeout = -1;
    if (d) {
      // Rounded up: a wait never ends before its time (truncating let each gap end up to 1 ms early).
      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Waited::elapsed;
      // Capped at 2^30 ms, about 12 days, to fit poll's int; a longer wait simply goes round the
      // loop again.
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    // The stop descriptor comes first so that the client can be left out by passing a count of 1.
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN | POLLRDHUP, 0}};
    int n = ::poll(fds, watch_client ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Waited::stopping;
    // Nothing happened in time; the top of the loop works out what is left and reports elapsed.
    if (n == 0) continue;
    if (fds[0].revents) return Waited::stopping;
    // POLLRDHUP also covers a client that closed only its sending side, so a half-closed
    // connection counts as gone.
    if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) return Waited::client_gone;
    if (fds[1].revents & POLLIN) {
      char c;
      // Peeks without taking the byte, since it may belong to the next request; a result of 0
      // means the client closed.
      ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r == 0) return Waited::client_gone;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Waited::client_gone;
      watch_client = false;  // data sent ahead; keep waiting without spinning on it
    }
  }
}

// Reads more bytes into `buf`; false at the end of the connection or when stopping.
bool read_more(int fd, int stop_fd, std::string& buf) {
  for (;;) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The stop pipe is looked at before the data, so stopping wins even when bytes are waiting.
    if (n < 0 || fds[0].revents) return false;
    char tmp[16384];
    ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // One read can bring part of a request or run into the next one; the caller cuts what it needs
    // from buf and keeps the rest.
    buf.append(tmp, static_cast<std::size_t>(r));
    return true;
  }
}

}  // namespace

// ---- records and replies ----------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // With a repeated header the first one received is returned.
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return std::nullopt;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// ---- routes -------------------------------------------------------------------------------

template <class F>
FakePeer::Route& FakePeer::Route::edit(F&& f) {
  // The change runs under the peer's lock, so a route can be rescripted while connections look it
  // up. Indexing makes an empty script again if reset() has removed the key.
  std::lock_guard lock(peer_->mu_);
  f(peer_->scripts_[key_]);
  return *this;
}

FakePeer::Route& FakePeer::Route::status(int code) {
  return edit([&](Script& s) { s.reply.status = code; });
}
FakePeer::Route& FakePeer::Route::body(std::string text) {
  return edit([&](Script& s) { s.reply.body = std::move(text); });
}
FakePeer::Route& FakePeer::Route::header(std::string name, std::string value) {
  return edit([&](Script& s) { set_header(s.reply.headers, std::move(name), std::move(value)); });
}
FakePeer::Route& FakePeer::Route::json(int code, std::string text) {
  return edit([&](Script& s) {
    s.reply.status = code;
    s.reply.body = std::move(text);
    set_header(s.reply.headers, "Content-Type", "application/json");
  });
}
FakePeer::Route& FakePeer::Route::text(int code, std::string text) {
  return edit([&](Script& s) {
    s.reply.status = code;
    s.reply.body = std::move(text);
    set_header(s.reply.headers, "Content-Type", "text/plain; charset=utf-8");
  });
}
FakePeer::Route& FakePeer::Route::delay(milliseconds d) {
  return edit([&](Script& s) { s.reply.delay = d; });
}
// Setting chunks makes serve() use chunked encoding and ignore the plain body. The gap falls
// between chunks, not before the first.
FakePeer::Route& FakePeer::Route::stream(std::vector<std::string> chunks, milliseconds gap) {
  return edit([&](Script& s) {
    s.reply.chunks = std::move(chunks);
    s.reply.chunk_gap = gap;
  });
}
// The gate is waited for just before the chunk with index from: with 1, chunk 0 goes out and chunk
// 1 is held.
FakePeer::Route& FakePeer::Route::hold(std::shared_ptr<Gate> gate, std::size_t from) {
  return edit([&](Script& s) {
    s.reply.gate = std::move(gate);
    s.reply.held_from = from;
  });
}
FakePeer::Route& FakePeer::Route::silent() {
  return edit([&](Script& s) { s.reply.silent = true; });
}
FakePeer::Route& FakePeer::Route::hangup() {
  return edit([&](Script& s) { s.reply.hangup = true; });
}
FakePeer::Route& FakePeer::Route::redirect(std::string location, int code) {
  return edit([&](Script& s) {
    s.reply.status = code;
    set_header(s.reply.headers, "Location", std::move(location));
  });
}
// Replaces the whole reply, so a delay, gate or header scripted earlier on this route is gone.
FakePeer::Route& FakePeer::Route::reply(Reply r) {
  return edit([&](Script& s) { s.reply = std::move(r); });
}
// A handler wins over the scripted reply in lookup(), so status, delay and the rest must then come
// from the Reply it returns.
FakePeer::Route& FakePeer::Route::handle(std::function<Reply(const RecordedRequest&)> fn) {
  return edit([&](Script& s) { s.handler = std::move(fn); });
}

// ---- the server ---------------------------------------------------------------------------

FakePeer::FakePeer(std::string bind_host) : host_(std::move(bind_host)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake peer: pipe failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(host_, 0);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0)
    throw std::runtime_error(std::string("fake peer: cannot listen: ") + std::strerror(errno));
  port_ = bound_port(listen_fd_);
  // Started last, because the thread uses the stop pipe and the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakePeer::~FakePeer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock that accept_loop() holds while it registers a connection: a new socket is
    // either in open_fds_ already, and shut down below, or closed by the loop itself.
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);  // unblocks a send to a paused client
  }
  // Nobody reads this byte, so the pipe stays readable and wakes the acceptor and every worker
  // that polls it, now or later.
  char c = 1;
  (void)!::write(stop_pipe_[1], &c, 1);
  cv_.notify_all();
  // The acceptor is joined first: after that no worker can be added while the list is walked.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string FakePeer::url() const { return "http://" + host_ + ":" + std::to_string(port_); }

FakePeer::Route FakePeer::on(std::string method, std::string path) {
  std::string key = method + " " + path;
  {
    std::lock_guard lock(mu_);
    // Scripting the same method and path again starts from an empty script instead of adding to
    // the old one.
    scripts_[key] = Script{};
  }
  return Route(this, std::move(key));
}

// Clears scripts and the request log; the counts of connections, aborts and sent bytes run on.
void FakePeer::reset() {
  std::lock_guard lock(mu_);
  scripts_.clear();
  requests_.clear();
}

std::vector<RecordedRequest> FakePeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakePeer::count(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.path == path; }));
}

std::size_t FakePeer::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                [&](const auto& r) { return r.method == method && r.path == path; }));
}

std::optional<RecordedRequest> FakePeer::last(std::string_view path) const {
  std::lock_guard lock(mu_);
  // Searches from the newest request back, so repeated calls to a path give the latest one.
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
    if (it->path == path) return *it;
  return std::nullopt;
}

std::size_t FakePeer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::size_t FakePeer::client_aborts() const {
  std::lock_guard lock(mu_);
  return client_aborts_;
}

std::size_t FakePeer::bytes_sent() const {
  std::lock_guard lock(mu_);
  return bytes_sent_;
}

// Counts requests since the start or the last reset(), not since this call, so it returns at once
// if n have already come. False means the time ran out first.
bool FakePeer::wait_for_requests(std::string_view path, std::size_t n, milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.path == path; })) >= n;
  });
}

bool FakePeer::wait_for_client_aborts(std::size_t n, milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return client_aborts_ >= n; });
}

void FakePeer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held from the check of stopping_ until the worker is in the list, so the destructor sees
    // either the whole registration or none of it.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    ++connections_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakePeer::record(RecordedRequest req) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(req));
  }
  // Notified after the lock is released, so a woken test can take the mutex straight away.
  cv_.notify_all();
}

std::optional<Reply> FakePeer::lookup(const RecordedRequest& req) {
  Script script;
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(req.method + " " + req.path);
    // A script for the exact method is preferred; one registered with the method * answers the
    // others.
    if (it == scripts_.end()) it = scripts_.find("* " + req.path);
    if (it == scripts_.end()) return std::nullopt;
    script = it->second;
  }
  // Runs on a copy and outside the lock, so a handler may take its own locks or call the peer's
  // locking methods without a deadlock.
  if (script.handler) return script.handler(req);
  return script.reply;
}

void FakePeer::serve(int fd) {
  const int stop_fd = stop_pipe_[0];
  auto client_aborted = [this] {
    {
      std::lock_guard lock(mu_);
      ++client_aborts_;
    }
    cv_.notify_all();
  };
  auto add_sent = [this](std::size_t n) {
    std::lock_guard lock(mu_);
    bytes_sent_ += n;
  };

  // Lives as long as the connection, because bytes read past one request are the start of the
  // next.
  std::string buf;
  for (bool keep_alive = true; keep_alive;) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(fd, stop_fd, buf)) goto done;

    RecordedRequest req;
    {
      std::string_view head(buf.data(), head_end);
      auto line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      // The target lies between the first and the last space: GET /a?b=1 HTTP/1.1 gives the path
      // /a and the query b=1. A line with fewer than two spaces ends the connection.
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 <= sp1) goto done;
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
      std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      }
    }
    buf.erase(0, head_end + 4);

    // A client that sent this header may hold its body back until the interim reply, and the body
    // read below would then wait for it.
    if (auto expect = req.header("expect"); expect && same_name(*expect, "100-continue"))
      if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) goto done;

    auto te = req.header("transfer-encoding");
    if (te && te->find("chunked") != std::string::npos) {
      for (;;) {
        std::size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos)
          if (!read_more(fd, stop_fd, buf)) goto done;
        // The size is hexadecimal, 1a being 26; parsing stops at a semicolon, so chunk extensions
        // are ignored.
        std::size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
        buf.erase(0, eol + 2);
        if (size == 0) {
          while ((eol = buf.find("\r\n")) != 0) {  // trailers up to the blank line
            if (eol == std::string::npos) {
              if (!read_more(fd, stop_fd, buf)) goto done;
            } else {
              buf.erase(0, eol + 2);
            }
          }
          buf.erase(0, 2);
          break;
        }
        // The extra 2 is the line end after the chunk's data, which is removed but not added to
        // the body.
        while (buf.size() < size + 2)
          if (!read_more(fd, stop_fd, buf)) goto done;
        req.body.append(buf, 0, size);
        buf.erase(0, size + 2);
      }
    } else if (auto cl = req.header("content-length")) {
      std::size_t size = std::stoul(*cl);
      while (buf.size() < size)
        if (!read_more(fd, stop_fd, buf)) goto done;
      req.body = buf.substr(0, size);
      buf.erase(0, size);
    }

    if (auto conn = req.header("connection"); conn && same_name(*conn, "close")) keep_alive = false;
    const bool head_only = req.method == "HEAD";
    // Looked up before it is recorded: once wait_for_requests() sees this request its reply is
    // already chosen, and rescripting the route affects only later ones.
    std::optional<Reply> scripted = lookup(req);
    // Recorded before any delay, hang-up or silence, so tests also see requests that never get an
    // answer.
    record(req);
    Reply reply;
    if (scripted)
      reply = std::move(*scripted);
    else
      reply.status = 404;

    // The delay comes before the hang-up and the silence, so it can be combined with either.
    if (reply.delay.count() > 0) {
      Waited w = pause_on(fd, stop_fd, reply.delay);
      if (w == Waited::client_gone) client_aborted();
      if (w != Waited::elapsed) goto done;
    }
    if (reply.hangup) goto done;
    // Keeps the connection open without a byte until the client leaves or the peer stops.
    if (reply.silent) {
      if (pause_on(fd, stop_fd, std::nullopt) == Waited::client_gone) client_aborted();
      goto done;
    }
    // A scripted Connection header of any value ends the connection after this reply.
    if (has_header(reply.headers, "connection")) keep_alive = false;

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + phrase(reply.status) + "\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    if (reply.chunks) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      if (!send_all(fd, head)) {
        client_aborted();
        goto done;
      }
      if (head_only) continue;
      bool first = true;
      std::size_t index = 0;
      for (const auto& chunk : *reply.chunks) {
        // The index advances only when there is a gate. The result of wait() is not used, so a
        // gate that times out lets the stream go on.
        if (reply.gate && index++ == reply.held_from) reply.gate->wait();
        if (!first && reply.chunk_gap.count() > 0) {
          Waited w = pause_on(fd, stop_fd, reply.chunk_gap);
          if (w == Waited::client_gone) client_aborted();
          if (w != Waited::elapsed) goto done;
        }
        first = false;
        // A chunk of size zero would end the body early, so an empty one is not sent, though its
        // gap has been waited for.
        if (chunk.empty()) continue;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        if (!send_all(fd, size) || !send_all(fd, chunk) || !send_all(fd, "\r\n")) {
          client_aborted();
          goto done;
        }
        // Counts the payload alone, without size lines or headers.
        add_sent(chunk.size());
      }
      if (!send_all(fd, "0\r\n\r\n")) goto done;
    } else {
      // HTTP allows no body with these codes, so neither a length nor a scripted body is sent.
      const bool bodiless = (reply.status >= 100 && reply.status < 200) || reply.status == 204 || reply.status == 304;
      // A scripted length is left as it is, so a test can announce one that differs from the body.
      if (!bodiless && !has_header(reply.headers, "content-length"))
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      head += "\r\n";
      // HEAD still gets the length of the body, but not the body itself.
      if (!head_only && !bodiless) head += reply.body;
      if (!send_all(fd, head)) {
        client_aborted();
        goto done;
      }
      if (!head_only && !bodiless) add_sent(reply.body.size());
    }
  }
// Every way out ends here. The descriptor leaves the set and is closed under one lock, so the
// destructor cannot shut down a number that has since been given to another socket.
done:
  std::lock_guard lock(mu_);
  open_fds_.erase(fd);
  ::close(fd);
}

// ---- ports ---------------------------------------------------------------------------------

void Gate::open() {
  {
    std::lock_guard lock(mu_);
    // Opening lasts: a wait that starts later returns true at once.
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return open_; });
}

std::uint16_t closed_port() {
  // Bound for the life of the process but never listening: connecting is refused, and no
  // other socket (a listener of another test, the local end of an outgoing connection) can
  // take the port meanwhile.
  static const std::uint16_t port = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback("127.0.0.1", 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("closed_port: cannot bind");
    return bound_port(fd);
  }();
  return port;
}

Blackhole::Blackhole() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback("127.0.0.1", 0);
  // With a backlog of 0 the queue is as short as the system allows, so few connections fill it.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 0) != 0)
    throw std::runtime_error("blackhole: cannot listen");
  port_ = bound_port(listen_fd_);
  addr = loopback("127.0.0.1", port_);
  // Fill the accept queue (never accepted): later connection attempts get no answer.
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, so connect returns at once even when the queue is full and the attempt stays
    // unfinished.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
  // Gives the first filler up to 200 ms to connect, so that it takes its place in the queue before
  // a test uses the port.
  pollfd p{fillers_[0], POLLOUT, 0};
  ::poll(&p, 1, 200);
}

Blackhole::~Blackhole() {
  // The fillers stay open until now because they are what keeps the queue occupied.
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

std::string Blackhole::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace lumivane::testing

// What the client makes of the bytes on the wire, the same whichever way a request goes: a
// numeric address goes straight on the loop's sockets, a host name (localhost) through libcurl.
// Answers come from a scripted peer that writes exact bytes, whole or in small pieces.
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness/fake_peer.hpp"
#include "harness/temp_env.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lumivane::http::Client;
using lumivane::http::ClientOptions;
using lumivane::http::ErrorKind;
using lumivane::http::Request;
using lumivane::http::Result;
using lumivane::testing::FakePeer;

namespace {

// A socket listening on a free loopback port (set in `port`).
int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Answers every request with the bytes set last, written in pieces of `piece` bytes (all at once
// when 0) with a pause between them, then closes the connection.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  void answer(std::string bytes, std::size_t piece) {
    std::lock_guard lock(mu_);
    bytes_ = std::move(bytes);
    piece_ = piece;
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      std::string bytes;
      std::size_t piece;
      {
        std::lock_guard lock(mu_);
        bytes = bytes_;
        piece = piece_;
      }
      if (piece == 0) piece = bytes.size();
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        ::send(c, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL);
        if (piece < bytes.size()) std::this_thread::sleep_for(1ms);
      }
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string bytes_;
  std::size_t piece_ = 0;
  std::thread thread_;
};

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  return std::move(*out);
}

// What a client made of an answer: status, a header, the body, or the error's text.
struct Seen {
  int status = 0;
  std::string trailer_free_header;  // X-Kept
  std::string body;
  std::string error;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{status " << s.status << ", X-Kept \"" << s.trailer_free_header << "\", body \"" << s.body
            << "\", error \"" << s.error << "\"}";
}

asio::awaitable<Seen> fetch(std::string url, bool streamed) {
  Client client;
  Request req;
  req.url = url;
  Seen seen;
  if (!streamed) {
    auto r = co_await client.send(req);
    if (!r) {
      seen.error = r.error().text;
      co_return seen;
    }
    seen.status = r->status;
    seen.trailer_free_header = std::string(r->headers.get("x-kept").value_or(""));
    seen.body = r->body;
    co_return seen;
  }
  auto s = co_await client.stream(req);
  if (!s) {
    seen.error = s.error().text;
    co_return seen;
  }
  seen.status = s->status();
  seen.trailer_free_header = std::string(s->headers().get("x-kept").value_or(""));
  for (;;) {
    auto chunk = co_await s->next();
    if (!chunk) {
      seen.error = chunk.error().text;
      co_return seen;
    }
    if (!*chunk) break;
    seen.body += **chunk;
  }
  co_return seen;
}

// The same address by name: a request to it goes through libcurl.
std::string by_name(std::string url) {
  const std::size_t at = url.find("127.0.0.1");
  return url.replace(at, 9, "localhost");
}

// A listener that never accepts: connections complete in its queue, and what is sent to them
// piles up unread until the window closes.
class DeafPeer {
 public:
  DeafPeer() {
    fd_ = listen_on_loopback(port_);
  }
  ~DeafPeer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Keeps connections open and answers each request with "c<connection>r<request>"; `delay` after
// its first answer on the first connection it either sends that connection a 408 of its own
// accord (as servers do to an idle connection they are about to close) and keeps it open, or
// ends its sending side and reads on: a request that still comes on that connection is counted.
class UnpromptedPeer {
 public:
  enum class Then { bytes, end };
  explicit UnpromptedPeer(Then then = Then::bytes, std::chrono::milliseconds delay = 50ms)
      : then_(then), delay_(delay) {
    fd_ = listen_on_loopback(port_);
    accepting_ = std::thread([this] {
      for (int n = 1;; ++n) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        connections_.emplace_back([this, c, n] { serve(c, n); });
      }
    });
  }
  ~UnpromptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepting_.join();
    std::lock_guard lock(mu_);
    for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : connections_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  // Requests that came on the first connection after it ended its sending side.
  int after_end() const { return after_end_; }

 private:
  void serve(int c, int n) {
    {
      std::lock_guard lock(mu_);
      fds_.push_back(c);
    }
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    for (int r = 1;; ++r) {
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t k = ::recv(c, buf, sizeof buf, 0);
        if (k <= 0) {
          ::close(c);
          return;
        }
        got.append(buf, static_cast<std::size_t>(k));
      }
      got.erase(0, got.find("\r\n\r\n") + 4);
      if (n == 1 && r > 1 && then_ == Then::end) ++after_end_;
      const std::string body = "c" + std::to_string(n) + "r" + std::to_string(r);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (n == 1 && r == 1) {
        std::this_thread::sleep_for(delay_);
        if (then_ == Then::end) {
          ::shutdown(c, SHUT_WR);
        } else {
          const std::string unprompted = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n";
          ::send(c, unprompted.data(), unprompted.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  Then then_;
  std::chrono::milliseconds delay_;
  std::atomic<int> after_end_{0};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> connections_;
  std::thread accepting_;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(HttpClientWire, BothWaysReadAnAnswerAlike) {
  ScriptedPeer peer;
  const std::string direct = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
  const std::string through_curl = "http://localhost:" + std::to_string(peer.port()) + "/x";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string body;
    std::string error;  // the direct way's text (after "...(url): "); libcurl's is only required to be one
  };
  // Longer than one read takes (a read that fills its room is followed at once by another).
  const std::string long_body(40'000, 'x');
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Kept: a b\r\n\r\nhello", 200, "hello", ""},
      {"longer than a read", "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + long_body, 200, long_body, ""},
      {"chunks longer than a read",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9c40\r\n" + long_body + "\r\n0\r\n\r\n", 200, long_body,
       ""},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kept: c\r\n\r\n5;ext=1\r\nhello\r\nA\r\n, world!!!\r\n0\r\n"
       "X-Trailer: t\r\n\r\n",
       200, "hello, world!!!", ""},
      {"to the end of the connection", "HTTP/1.0 200 OK\r\nX-Kept: d\r\n\r\nuntil the end", 200, "until the end", ""},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201,
       "ok", ""},
      {"lenient fields", "HTTP/1.1 200 OK\r\nX-Kept: one\x01two\r\nX-Folded: a\r\n  b\r\nContent-Length: 1\r\n\r\nz", 200,
       "z", ""},
      {"a field without a colon", "HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 1\r\n\r\nz", 0, "",
       "Header without colon"},
      {"bare line feeds", "HTTP/1.1 202 Accepted\nX-Kept: e\nContent-Length: 2\n\nok", 202, "ok", ""},
      {"no body", "HTTP/1.1 204 No Content\r\nX-Kept: f\r\n\r\n", 204, "", ""},
      {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, "",
       "transfer closed with 7 bytes remaining to read"},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 0, "",
       "transfer closed with outstanding read data remaining"},
      {"empty reply", "", 0, "", "Empty reply from server"},
  };
  for (const Case& c : cases) {
    // A long answer in pieces of 3 bytes would take minutes: in pieces of 7000, some reads fill
    // their room and some do not.
    for (std::size_t piece : {std::size_t{0}, c.bytes.size() > 1000 ? std::size_t{7000} : std::size_t{3}}) {
      for (bool streamed : {false, true}) {
        SCOPED_TRACE(c.name + (piece ? ", in pieces" : ", whole") + (streamed ? ", streamed" : ", sent"));
        peer.answer(c.bytes, piece);
        const Seen by_direct = run(fetch(direct, streamed));
        const Seen by_curl = run(fetch(through_curl, streamed));
        if (c.error.empty()) {
          EXPECT_EQ(by_direct.error, "");
          EXPECT_EQ(by_direct.status, c.status);
          EXPECT_EQ(by_direct.body, c.body);
          EXPECT_EQ(by_direct, by_curl);
        } else {
          EXPECT_NE(by_curl.error, "") << by_curl;
          // A streamed body that breaks gives its head and what came first before the error.
          EXPECT_NE(by_direct.error.find("): " + c.error), std::string::npos) << by_direct;
          if (!streamed || c.status == 0) {
            EXPECT_EQ(by_direct.body, by_curl.body);
          }
        }
      }
    }
  }
}

TEST(HttpClientWire, APostRedirectIsFollowedAsLibcurlFollowsIt) {
  FakePeer home;
  home.on("POST", "/see-other").redirect("/landing", 303);
  home.on("POST", "/moved").redirect("/landing", 301);
  home.on("POST", "/temporary").redirect("/landing-post", 307);
  home.on("GET", "/landing").text(200, "got");
  home.on("POST", "/landing-post").text(200, "posted");
  struct Case {
    std::string path;
    std::string body;
  };
  for (const Case& c : {Case{"/see-other", "got"}, Case{"/moved", "got"}, Case{"/temporary", "posted"}}) {
    SCOPED_TRACE(c.path);
    Request req{.method = "POST",
                .url = home.url() + c.path,
                .headers = {{"Content-Type", "application/json"}},
                .body = R"({"a":1})"};
    Client client;
    auto r = run(client.send(req));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    // The first request went out once; the redirect's request as libcurl sends it.
    EXPECT_EQ(home.count("POST", c.path), 1u);
    if (c.body == "got") {
      auto landing = home.last("/landing");
      ASSERT_TRUE(landing);
      EXPECT_EQ(landing->method, "GET");
      EXPECT_EQ(landing->body, "");
      EXPECT_EQ(r->final_url, home.url() + "/landing");
    } else {
      auto landing = home.last("/landing-post");
      ASSERT_TRUE(landing);
      EXPECT_EQ(landing->body, R"({"a":1})");
    }
  }
}

TEST(HttpClientWire, AProxyInTheEnvironmentTakesTheRequest) {
  FakePeer proxy;
  const lumivane::testing::ScopedEnv env("http_proxy", proxy.url());
  const std::string url = "http://127.0.0.1:" + std::to_string(lumivane::testing::closed_port()) + "/through";
  auto r = run(Client().send(Request{.url = url}));
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, url);
}

// Requests to more URLs than are remembered, each sent twice, reach their own peer with their
// own targets; a proxy named later takes a request to a URL that went straight before.
TEST(HttpClientWire, EachUrlReachesItsOwnPeerAndTarget) {
  FakePeer a, b;
  for (FakePeer* peer : {&a, &b})
    peer->on("GET", "/p").handle([](const lumivane::testing::RecordedRequest& r) {
      return lumivane::testing::Reply::text(200, r.target);
    });
  std::vector<std::pair<FakePeer*, std::string>> sent;
  for (int i = 0; i < 12; ++i) {
    FakePeer& peer = i % 2 == 0 ? a : b;
    sent.emplace_back(&peer, "/p?n=" + std::to_string(i));
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& [peer, target] : sent) {
      auto r = run(Client().send(Request{.url = peer->url() + target}));
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->body, target) << peer->url();
    }
  }
  EXPECT_EQ(a.requests().size(), 12u);
  EXPECT_EQ(b.requests().size(), 12u);

  FakePeer proxy;
  const std::string url = a.url() + "/p?n=0";
  const lumivane::testing::ScopedEnv env("http_proxy", proxy.url());
  auto r = run(Client().send(Request{.url = url}));
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, url);
  EXPECT_EQ(a.requests().size(), 12u);
}

namespace {

// Reads a stream's first piece, then races a read against a short sleep: the sleep wins and the
// read is given up while the stream itself is kept. What the peer saw, and what a later read gives.
asio::awaitable<std::string> give_up_one_read(std::string url, const FakePeer* peer) {
  using namespace asio::experimental::awaitable_operators;
  const Client client;
  Request req;
  req.url = std::move(url);
  auto s = co_await client.stream(std::move(req));
  if (!s) co_return "no stream: " + s.error().text;
  auto first = co_await s->next();
  if (!first || !*first) co_return "no first piece";
  auto read = s->next();
  auto nap = sleep_for(30ms);
  auto raced = co_await (std::move(read) || std::move(nap));
  if (raced.index() != 1) co_return "the read won the race";
  if (!peer->wait_for_client_aborts(1, 10000ms)) co_return "the connection stayed open";
  auto after = co_await s->next();
  if (after) co_return "a later read went on";
  co_return "stopped: " + after.error().text;
}

}  // namespace

// A read given up (by a race, a timeout of the caller's) stops the transfer it was reading, as
// aborting the whole task does: its connection closes at once, and later reads say so.
TEST(HttpClientWire, AReadGivenUpStopsItsTransfer) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "through libcurl");
    FakePeer peer;
    peer.on("GET", "/lines").stream(std::vector<std::string>(40, "line\n"), 500ms);
    const std::string url = peer.url() + "/lines";
    const std::string outcome = run(give_up_one_read(direct ? url : by_name(url), &peer));
    EXPECT_EQ(outcome.rfind("stopped: ", 0), 0u) << outcome;
    EXPECT_NE(outcome.find("request cancelled"), std::string::npos) << outcome;
  }
}

// Silence counts from the start until the answer's head: a peer that takes no byte of a large
// request body fails it once the limit has passed, not when the system gives up.
TEST(HttpClientWire, SilenceCountsWhileTheRequestCannotGoOut) {
  DeafPeer deaf;
  const std::string url = deaf.url() + "/upload";
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "through libcurl");
    const auto start = std::chrono::steady_clock::now();
    const Client client(ClientOptions{.idle_timeout = 300ms});
    Request req;
    req.method = "POST";
    req.url = direct ? url : by_name(url);
    req.body = std::string(32 << 20, 'x');
    auto r = run(client.send(std::move(req)));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::timeout);
    EXPECT_EQ(r.error().text,
              "error sending request for url (" + (direct ? url : by_name(url)) + "): no data received for 300 ms");
    // Bounded well past the limit for a loaded machine; without the limit it waits forever.
    EXPECT_LT(took, 120s);
  }
}

namespace {

// Two requests 150 ms apart on one client: "<status> <body>" of each.
asio::awaitable<std::string> two_requests_apart(std::string url) {
  const Client client;
  std::string out;
  for (int i = 0; i < 2; ++i) {
    if (i == 1) co_await sleep_for(150ms);
    Request req;
    req.url = url;
    auto r = co_await client.send(std::move(req));
    if (!out.empty()) out += ", ";
    out += r ? std::to_string(r->status) + " " + r->body : r.error().text;
  }
  co_return out;
}

}  // namespace

// Bytes a peer sends on a kept connection of its own accord are no answer to the next request,
// and a connection whose peer has ended it carries none: that connection is not used again,
// whether what came arrived right after the answer (before or while the connection was kept) or
// long after.
TEST(HttpClientWire, AKeptConnectionWithBytesWaitingOrEndedIsNotReused) {
  for (const auto then : {UnpromptedPeer::Then::bytes, UnpromptedPeer::Then::end}) {
    for (const auto delay : {0ms, 2ms, 50ms}) {
      SCOPED_TRACE(std::to_string(then == UnpromptedPeer::Then::end) + " " + std::to_string(delay.count()));
      UnpromptedPeer peer(then, delay);
      const std::string bodies = run(two_requests_apart(peer.url()));
      EXPECT_EQ(bodies, "200 c1r1, 200 c2r1");
      EXPECT_EQ(peer.after_end(), 0);
    }
  }
}

// A host name that only begins like an address is a name (libcurl resolves it), never that
// address.
TEST(HttpClientWire, AHostThatBeginsLikeAnAddressIsNoAddress) {
  FakePeer peer;
  peer.on("GET", "/x").text(200, "here");
  const std::string port = std::to_string(peer.port());
  for (const std::string& url : {"http://127.0.0.1.invalid:" + port + "/x", std::string("http://127.0.0.1.invalid/x")}) {
    SCOPED_TRACE(url);
    // Bounded, should the name server be slow to say there is no such name.
    auto r = run(Client(ClientOptions{.connect_timeout = 10s}).send(Request{.url = url}));
    ASSERT_FALSE(r);
    // libcurl looked the name up (and found none), rather than anything connecting to 127.0.0.1.
    EXPECT_TRUE(r.error().text.find("resolve") != std::string::npos ||
                r.error().text.find("timed out") != std::string::npos)
        << r.error().text;
  }
  EXPECT_EQ(peer.requests().size(), 0u);
}

// A path with "." or ".." segments reaches the peer as libcurl sends it, those taken out.
TEST(HttpClientWire, DotSegmentsLeaveThePathAsLibcurlSendsIt) {
  FakePeer peer;
  peer.on("GET", "/b/c").text(200, "here");
  for (const std::string& path : {std::string("/a/../b/c"), std::string("/b/./c"), std::string("/b/x/../c")}) {
    SCOPED_TRACE(path);
    auto r = run(Client().send(Request{.url = peer.url() + path}));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "here");
  }
  EXPECT_EQ(peer.count("/b/c"), 3u);
}

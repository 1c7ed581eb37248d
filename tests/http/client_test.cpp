// The HTTP client against real loopback servers (the fake peer harness).
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "harness/fake_peer.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lumivane::http::Client;
using lumivane::http::ClientOptions;
using lumivane::http::ErrorKind;
using lumivane::http::Headers;
using lumivane::http::Request;
using lumivane::http::Response;
using lumivane::http::Result;
using lumivane::testing::Blackhole;
using lumivane::testing::closed_port;
using lumivane::testing::FakePeer;
using lumivane::testing::RecordedRequest;
using lumivane::testing::Reply;

namespace {

std::chrono::milliseconds ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs `task` on `io` until the loop has nothing left to do.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  io.restart();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// The io_context is declared before any client of a test body, so it outlives them.
class HttpClient : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return run_on(io, std::move(task));
  }

  asio::io_context io;
};

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

}  // namespace

TEST_F(HttpClient, SendsMethodBodyAndHeadersAndReadsTheAnswer) {
  FakePeer peer;
  peer.on("POST", "/api/show").json(200, R"({"parameters":"num_ctx 4096"})").header("X-Reply", "yes");
  peer.on("DELETE", "/api/delete").status(200);
  Client client(
      ClientOptions{.default_headers = {{"Authorization", "Bearer tok"}, {"x-both", "default"}, {"X-Default", "d"}}});

  Request show{.method = "POST",
               .url = peer.url() + "/api/show?verbose=1",
               .headers = {{"X-Both", "request"}, {"Content-Type", "application/json"}},
               .body = R"({"name":"llama3"})"};
  Result<Response> r = run(client.send(show));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"parameters":"num_ctx 4096"})");
  EXPECT_EQ(r->headers.get("x-reply"), "yes");
  EXPECT_EQ(r->headers.get("content-type"), "application/json");

  auto seen = peer.last("/api/show");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->query, "verbose=1");
  EXPECT_EQ(seen->body, R"({"name":"llama3"})");
  EXPECT_EQ(seen->header("authorization"), "Bearer tok");
  EXPECT_EQ(seen->header("x-default"), "d");
  EXPECT_EQ(seen->header("x-both"), "request");  // the request's header replaces the default
  EXPECT_EQ(std::count_if(seen->headers.begin(), seen->headers.end(),
                          [](const auto& h) { return lumivane::http::iequals(h.first, "x-both"); }),
            1);
  EXPECT_EQ(seen->header("content-type"), "application/json");
  EXPECT_FALSE(seen->has_header("expect"));

  // A body without a Content-Type goes out without one (curl would add a form type).
  Request del{.method = "DELETE", .url = peer.url() + "/api/delete", .body = R"({"name":"llama3"})"};
  r = run(client.send(del));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  seen = peer.last("/api/delete");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "DELETE");
  EXPECT_EQ(seen->body, R"({"name":"llama3"})");
  EXPECT_FALSE(seen->has_header("content-type"));

  // Any status is an answer, not an error.
  r = run(client.send(get(peer.url() + "/not/scripted")));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(r->is_success());
}

TEST_F(HttpClient, BodyOverOneMebibyteGoesOutWithoutExpectUnlessTheCallerAsks) {
  FakePeer peer;  // answers "Expect: 100-continue" with 100 Continue
  peer.on("POST", "/api/blobs").json(201, "{}");
  const std::string body(2 * 1024 * 1024 + 1, 'b');  // curl asks for 100-continue above 1 MiB
  Client client;

  struct Case {
    std::string name;
    Headers headers;
    std::optional<std::string> expect;  // as the peer saw it
  };
  for (const auto& c : {Case{"curl's own is left out", {}, std::nullopt},
                        Case{"the caller's goes out", {{"Expect", "100-continue"}}, "100-continue"}}) {
    SCOPED_TRACE(c.name);
    Request req{.method = "POST", .url = peer.url() + "/api/blobs", .headers = c.headers, .body = body};
    auto r = run(client.send(req));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->status, 201);
    auto seen = peer.last("/api/blobs");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->header("expect"), c.expect);
    EXPECT_EQ(std::count_if(seen->headers.begin(), seen->headers.end(),
                            [](const auto& h) { return lumivane::http::iequals(h.first, "expect"); }),
              c.expect ? 1 : 0);
    EXPECT_EQ(seen->body.size(), body.size());
    EXPECT_TRUE(seen->body == body);
  }
}

TEST_F(HttpClient, ReusesConnectionsAcrossClientsOfOneEventLoop) {
  FakePeer peer;
  peer.on("GET", "/api/version").json(200, R"({"version":"0.5.0"})");
  Client plain;
  Client copy = plain;
  Client limited(ClientOptions{
      .connect_timeout = 2000ms, .total_timeout = 8000ms, .default_headers = {{"Authorization", "Bearer tok"}}});
  for (const Client& client : {plain, copy, limited, Client(), Client(ClientOptions{.total_timeout = 1500ms})}) {
    auto r = run(client.send(get(peer.url() + "/api/version")));
    ASSERT_TRUE(r.has_value()) << r.error().text;
  }
  EXPECT_EQ(peer.count("/api/version"), 5u);
  EXPECT_EQ(peer.connections(), 1u);

  // Another event loop has a pool of its own.
  asio::io_context other;
  auto r = run_on(other, plain.send(get(peer.url() + "/api/version")));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(peer.connections(), 2u);
}

TEST_F(HttpClient, APooledConnectionThatDiesUnansweredIsRetriedOnceOnANewOne) {
  // The second request reaches the peer over the kept connection, which then closes
  // without an answer; with `twice` the resent request meets the same fate.
  for (bool twice : {false, true}) {
    SCOPED_TRACE(twice);
    FakePeer peer;
    std::atomic<int> seen{0};
    peer.on("GET", "/api/ps").handle([&seen, twice](const RecordedRequest&) {
      const int n = ++seen;
      Reply r = Reply::json(200, R"({"models":[]})");
      r.hangup = n == 2 || (twice && n == 3);
      return r;
    });
    ASSERT_TRUE(run(Client().send(get(peer.url() + "/api/ps"))).has_value());
    auto r = run(Client().send(get(peer.url() + "/api/ps")));
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(peer.connections(), 2u);
    if (twice) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().text.find("Empty reply from server"), std::string::npos) << r.error().text;
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(r->body, R"({"models":[]})");
    }
  }
}

TEST_F(HttpClient, ClientsSharingThePoolKeepTheirOwnOptions) {
  FakePeer peer;
  peer.on("GET", "/echo").status(204);
  peer.on("GET", "/slow").delay(400ms).json(200, "{}");
  Client a(
      ClientOptions{.total_timeout = 150ms, .default_headers = {{"Authorization", "Bearer a"}, {"X-Client", "a"}}});
  Client b(ClientOptions{.default_headers = {{"X-Client", "b"}, {"X-Only-B", "1"}}});

  // Taking turns on one connection, each request carries its own client's headers only.
  for (const Client* client : {&a, &b, &a, &b}) {
    auto r = run(client->send(get(peer.url() + "/echo")));
    ASSERT_TRUE(r.has_value()) << r.error().text;
  }
  EXPECT_EQ(peer.connections(), 1u);
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const bool from_a = i % 2 == 0;
    EXPECT_EQ(seen[i].header("x-client"), from_a ? "a" : "b");
    EXPECT_EQ(seen[i].header("authorization"), from_a ? std::optional<std::string>("Bearer a") : std::nullopt);
    EXPECT_EQ(seen[i].has_header("x-only-b"), !from_a);
  }

  // Both in flight at once: a's total limit ends a's request alone.
  std::optional<Result<Response>> from_a, from_b;
  auto start = Clock::now();
  asio::co_spawn(io, a.send(get(peer.url() + "/slow")),
                 [&](std::exception_ptr, Result<Response> r) { from_a.emplace(std::move(r)); });
  asio::co_spawn(io, b.send(get(peer.url() + "/slow")),
                 [&](std::exception_ptr, Result<Response> r) { from_b.emplace(std::move(r)); });
  io.run();
  io.restart();
  EXPECT_LT(ms_since(start), 10000ms);  // neither hung
  ASSERT_TRUE(from_a && from_b);
  ASSERT_FALSE(from_a->has_value());
  EXPECT_EQ(from_a->error().text,
            "error sending request for url (" + peer.url() + "/slow): operation timed out after 150 ms");
  ASSERT_TRUE(from_b->has_value()) << from_b->error().text;
  EXPECT_EQ(from_b->value().status, 200);
}

TEST_F(HttpClient, ARequestCarriesNothingOfTheOneBeforeIt) {
  // One after the other, the requests run on the same reused transfer: each goes out exactly
  // as asked, with nothing left over from the request before it (method, body, headers, limits).
  FakePeer peer;
  peer.on("POST", "/a").status(200);
  peer.on("PUT", "/b").status(200);
  peer.on("HEAD", "/c").status(200);
  peer.on("GET", "/d").text(200, "d");
  peer.on("GET", "/slow").delay(300ms).text(200, "slow");
  Client limited(ClientOptions{.total_timeout = 100ms});
  Client plain;

  struct Case {
    const Client* client;
    Request request;
    std::string answer;  // the body read, or the error text
  };
  const std::string base = peer.url();
  std::vector<Case> cases = {
      {&plain,
       {.method = "POST", .url = base + "/a", .headers = {{"X-One", "1"}, {"Content-Type", "text/plain"}}, .body = "one"},
       ""},
      {&plain, {.method = "PUT", .url = base + "/b", .body = "two"}, ""},
      {&plain, {.method = "HEAD", .url = base + "/c"}, ""},
      {&plain, get(base + "/d"), "d"},
      {&limited, get(base + "/slow"),
       "error sending request for url (" + base + "/slow): operation timed out after 100 ms"},
      {&plain, get(base + "/slow"), "slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.url);
    auto r = run(c.client->send(c.request));
    EXPECT_EQ(r.has_value() ? r->body : r.error().text, c.answer);
  }
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "one");
  EXPECT_EQ(seen[0].header("x-one"), "1");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].body, "two");
  EXPECT_FALSE(seen[1].has_header("x-one"));
  EXPECT_FALSE(seen[1].has_header("content-type"));
  for (std::size_t i : {2u, 3u, 5u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, i == 2 ? "HEAD" : "GET");
    EXPECT_EQ(seen[i].body, "");
    EXPECT_FALSE(seen[i].has_header("x-one"));
    EXPECT_FALSE(seen[i].has_header("content-length"));
  }
}

TEST_F(HttpClient, FailuresAreClassifiedAndDescribed) {
  FakePeer peer;
  peer.on("GET", "/silent").silent();
  peer.on("GET", "/hangup").hangup();
  Blackhole hole;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::string sending = "error sending request for url (";

  struct Case {
    std::string name;
    std::string url;
    ClientOptions options;
    std::optional<std::chrono::milliseconds> request_timeout;
    Headers headers;
    ErrorKind kind;
    std::string text;  // exact, or when `contains` a part of it
    bool contains = false;
  };
  std::vector<Case> cases = {
      {"refused",
       refused + "/api/tags",
       {},
       {},
       {},
       ErrorKind::connect,
       sending + refused + "/api/tags): could not connect: Connection refused"},
      {"user info hidden",
       "http://user:secret@127.0.0.1:" + refused.substr(17) + "/x",
       {},
       {},
       {},
       ErrorKind::connect,
       sending + refused + "/x): could not connect: Connection refused"},
      {"total limit",
       peer.url() + "/silent",
       {.total_timeout = 300ms},
       {},
       {},
       ErrorKind::timeout,
       sending + peer.url() + "/silent): operation timed out after 300 ms"},
      {"request limit overrides",
       peer.url() + "/silent",
       {.total_timeout = 5000ms},
       200ms,
       {},
       ErrorKind::timeout,
       sending + peer.url() + "/silent): operation timed out after 200 ms"},
      {"connect limit",
       hole.url() + "/x",
       {.connect_timeout = 200ms, .total_timeout = 5000ms},
       {},
       {},
       ErrorKind::timeout,
       sending + hole.url() + "/x): connection timed out after 200 ms"},
      {"no answer", peer.url() + "/hangup", {}, {}, {}, ErrorKind::other, "Empty reply from server", true},
      {"no scheme",
       "localhost:11434/api/tags",
       {},
       {},
       {},
       ErrorKind::other,
       sending + "localhost:11434/api/tags): ",
       true},
      {"other scheme",
       "ftp://127.0.0.1/x",
       {},
       {},
       {},
       ErrorKind::other,
       sending + "ftp://127.0.0.1/x): unsupported URL scheme \"ftp\""},
      {"header injection",
       peer.url() + "/x",
       {},
       {},
       {{"X-Token", "a\r\nX-Injected: 1"}},
       ErrorKind::other,
       sending + peer.url() + "/x): invalid value for header X-Token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.options);
    Request req = get(c.url);
    req.timeout = c.request_timeout;
    req.headers = c.headers;
    auto start = Clock::now();
    auto r = run(client.send(req));
    auto took = ms_since(start);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.contains)
      EXPECT_NE(r.error().text.find(c.text), std::string::npos) << r.error().text;
    else
      EXPECT_EQ(r.error().text, c.text);
    if (c.kind == ErrorKind::timeout) {
      auto limit = c.request_timeout           ? *c.request_timeout
                   : c.options.connect_timeout ? *c.options.connect_timeout
                                               : *c.options.total_timeout;
      EXPECT_GE(took, limit - 20ms);
      // Well under the 5 s of the client's limits that the shorter one stands in for.
      EXPECT_LT(took, limit + 3000ms);
    }
  }
  EXPECT_EQ(peer.count("/x"), 0u);  // the injected header never went out
}

TEST_F(HttpClient, RequestTimeoutCanAlsoExtendTheClientsLimit) {
  FakePeer peer;
  peer.on("GET", "/api/tags").delay(500ms).json(200, R"({"models":[]})");
  Client client(ClientOptions{.total_timeout = 200ms});
  Request req = get(peer.url() + "/api/tags");
  req.timeout = 3000ms;
  auto r = run(client.send(req));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->body, R"({"models":[]})");
}

namespace {

struct Timeline {
  int status = 0;
  std::string content_type;
  std::vector<std::string> chunks;
  std::chrono::milliseconds headers_at{}, first_at{}, end_at{};
  std::string error;
  ErrorKind error_kind = ErrorKind::other;
};

// Reads a stream to its end, noting when each part came. With `stall`, the reader sleeps that
// long after the first piece: it falls behind, and the transfer gets paused.
asio::awaitable<Timeline> read_timeline(Client client, Request req,
                                        std::chrono::milliseconds stall = std::chrono::milliseconds(0)) {
  Timeline tl;
  auto start = Clock::now();
  auto s = co_await client.stream(std::move(req));
  if (!s.has_value()) {
    tl.error = s.error().text;
    tl.error_kind = s.error().kind;
    co_return tl;
  }
  tl.headers_at = ms_since(start);
  tl.status = s->status();
  tl.content_type = std::string(s->headers().get("content-type").value_or(""));
  for (;;) {
    auto chunk = co_await s->next();
    if (!chunk.has_value()) {
      tl.error = chunk.error().text;
      tl.error_kind = chunk.error().kind;
      break;
    }
    if (!*chunk) break;
    const bool first = tl.chunks.empty();
    if (first) tl.first_at = ms_since(start);
    tl.chunks.push_back(std::move(**chunk));
    if (first && stall.count() > 0) co_await sleep_for(stall);
  }
  tl.end_at = ms_since(start);
  co_return tl;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

asio::awaitable<std::string> stream_whole(Client client, Request req) {
  auto s = co_await client.stream(std::move(req));
  if (!s.has_value()) co_return "error: " + s.error().text;
  auto all = co_await s->read_all();
  co_return all.has_value() ? std::move(all).value() : "error: " + all.error().text;
}

}  // namespace

TEST_F(HttpClient, StreamDeliversHeadersAndChunksAsTheyArrive) {
  FakePeer peer;
  // Headers at once, then nothing for a gap, then a line every gap. The checks leave half a
  // gap for the client's own delays.
  constexpr auto kGap = 300ms;
  peer.on("POST", "/api/pull")
      .header("Content-Type", "application/x-ndjson")
      .stream({"", "{\"status\":\"one\"}\n", "{\"status\":\"two\"}\n", "{\"status\":\"three\"}\n"}, kGap);
  Client client;
  Request req{.method = "POST", .url = peer.url() + "/api/pull", .body = "{}"};

  Timeline tl = run(read_timeline(client, req));
  ASSERT_EQ(tl.error, "");
  EXPECT_EQ(tl.status, 200);
  EXPECT_EQ(tl.content_type, "application/x-ndjson");
  EXPECT_EQ(joined(tl.chunks), "{\"status\":\"one\"}\n{\"status\":\"two\"}\n{\"status\":\"three\"}\n");
  EXPECT_GE(tl.chunks.size(), 3u);                   // not gathered into one piece
  EXPECT_LT(tl.headers_at, tl.first_at - kGap / 2);  // status known before the body starts
  EXPECT_GE(tl.end_at - tl.first_at, kGap);          // the first line came two gaps before the end

  EXPECT_EQ(run(stream_whole(client, req)), joined(tl.chunks));
}

TEST_F(HttpClient, TotalLimitCoversAStreamedBody) {
  FakePeer peer;
  peer.on("GET", "/v1/chat")
      .stream({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n", "data: 4\n\n", "data: 5\n\n", "data: 6\n\n", "data: 7\n\n",
               "data: 8\n\n"},
              300ms);
  // The headers and the first line come at once, well inside the limit; the rest would take 2.1 s.
  Client client(ClientOptions{.total_timeout = 1000ms});
  Timeline tl = run(read_timeline(client, get(peer.url() + "/v1/chat")));
  EXPECT_EQ(tl.status, 200);
  EXPECT_FALSE(tl.chunks.empty());
  EXPECT_EQ(tl.error_kind, ErrorKind::timeout);
  EXPECT_EQ(tl.error,
            "error reading response body for url (" + peer.url() + "/v1/chat): operation timed out after 1000 ms");
  EXPECT_TRUE(peer.wait_for_client_aborts(1, 10000ms));
}

namespace {

struct Drained {
  std::size_t bytes = 0;
  bool intact = true;
  std::size_t peer_sent_while_stalled = 0;
  std::string error;
};

// Reads one piece, stops reading for a while, then reads the rest slowly.
asio::awaitable<Drained> slow_drain(Client client, std::string url, const FakePeer* peer, std::size_t piece) {
  Drained d;
  auto s = co_await client.stream(get(std::move(url)));
  if (!s.has_value()) {
    d.error = s.error().text;
    co_return d;
  }
  for (int n = 0;; ++n) {
    auto chunk = co_await s->next();
    if (!chunk.has_value()) {
      d.error = chunk.error().text;
      break;
    }
    if (!*chunk) break;
    for (char c : **chunk) {
      if (c != static_cast<char>('a' + (d.bytes / piece) % 26)) d.intact = false;
      ++d.bytes;
    }
    if (n == 0) {
      co_await sleep_for(300ms);
      d.peer_sent_while_stalled = peer->bytes_sent();
    } else if (n % 16 == 0) {
      co_await sleep_for(2ms);
    }
  }
  co_return d;
}

}  // namespace

TEST_F(HttpClient, SlowReaderPausesTheTransferInsteadOfBuffering) {
  constexpr std::size_t piece = 128 * 1024;
  constexpr std::size_t pieces = 192;  // 24 MiB, far beyond the socket buffers
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < pieces; ++i) chunks.emplace_back(piece, static_cast<char>('a' + i % 26));
  FakePeer peer;
  peer.on("GET", "/blob").stream(std::move(chunks));
  Client client;

  Drained d = run(slow_drain(client, peer.url() + "/blob", &peer, piece));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.bytes, piece * pieces);
  EXPECT_TRUE(d.intact);
  EXPECT_GT(d.peer_sent_while_stalled, 0u);
  EXPECT_LT(d.peer_sent_while_stalled, piece * pieces / 2);  // the peer was held back
  EXPECT_EQ(peer.bytes_sent(), piece * pieces);
}

namespace {

asio::awaitable<void> read_forever(Client client, Request req, std::shared_ptr<int> chunks) {
  auto s = co_await client.stream(std::move(req));
  if (!s.has_value()) co_return;
  for (;;) {
    auto chunk = co_await s->next();
    if (!chunk.has_value() || !*chunk) co_return;
    ++*chunks;
  }
}

asio::awaitable<void> read_two_then_drop(Client client, Request req, std::shared_ptr<int> chunks) {
  auto s = co_await client.stream(std::move(req));
  if (!s.has_value()) co_return;
  while (*chunks < 2) {
    auto chunk = co_await s->next();
    if (!chunk.has_value() || !*chunk) co_return;
    ++*chunks;
  }
}

asio::awaitable<void> send_only(Client client, Request req, std::shared_ptr<int>) {
  co_await client.send(std::move(req));
}

asio::awaitable<void> read_with_own_client(std::string url, std::shared_ptr<int> chunks) {
  Client client;
  co_await read_forever(client, get(std::move(url)), chunks);
}

}  // namespace

TEST_F(HttpClient, AbortingTheAwaitingTaskStopsTheTransfer) {
  // 20 s of lines: a transfer the abort did not stop outlasts the bound below.
  std::vector<std::string> lines(400, "{\"response\":\"x\"}\n");
  struct Case {
    std::string name;
    asio::awaitable<void> (*task)(Client, Request, std::shared_ptr<int>);
    std::string path;
    int min_chunks;
  };
  std::vector<Case> cases = {
      {"while streaming", &read_forever, "/stream", 2},
      {"while waiting for the answer", &send_only, "/slow", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    peer.on("GET", "/stream").stream(lines, 50ms);
    peer.on("GET", "/slow").delay(30s).json(200, "{}");
    Client client;
    auto chunks = std::make_shared<int>(0);
    asio::cancellation_signal abort;
    std::exception_ptr ended;
    bool finished = false;
    asio::co_spawn(io, c.task(client, get(peer.url() + c.path), chunks),
                   asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr e) {
                     ended = e;
                     finished = true;
                   }));
    // The abort comes once the peer has the request and the task has read its chunks.
    asio::steady_timer later(io);
    std::optional<Clock::time_point> aborted_at;
    std::function<void()> check = [&] {
      if (peer.count(c.path) >= 1 && *chunks >= c.min_chunks) {
        aborted_at = Clock::now();
        abort.emit(asio::cancellation_type::terminal);
        return;
      }
      later.expires_after(5ms);
      later.async_wait([&](boost::system::error_code ec) {
        if (!ec && !finished) check();
      });
    };
    check();
    io.run();
    io.restart();

    ASSERT_TRUE(aborted_at);
    EXPECT_LT(Clock::now() - *aborted_at, 10s);  // nothing kept the loop busy after the abort
    ASSERT_TRUE(finished);
    ASSERT_TRUE(ended);
    try {
      std::rethrow_exception(ended);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_GE(*chunks, c.min_chunks);
    EXPECT_TRUE(peer.wait_for_client_aborts(1, 10000ms));
  }
}

TEST_F(HttpClient, DroppingTheStreamStopsTheTransfer) {
  FakePeer peer;
  // 20 s of chunks: a transfer that went on after the drop outlasts the bound below.
  peer.on("GET", "/stream").stream(std::vector<std::string>(400, "data: {}\n\n"), 50ms);
  auto chunks = std::make_shared<int>(0);
  auto start = Clock::now();
  asio::co_spawn(io, read_two_then_drop(Client(), get(peer.url() + "/stream"), chunks), asio::detached);
  io.run();
  EXPECT_EQ(*chunks, 2);
  EXPECT_LT(ms_since(start), 10000ms);
  EXPECT_TRUE(peer.wait_for_client_aborts(1, 10000ms));
}

TEST(HttpClientLoop, DestroyingTheLoopMidStreamReleasesTheTransfer) {
  FakePeer peer;
  peer.on("GET", "/stream").stream(std::vector<std::string>(100, "x\n"), 50ms);
  auto chunks = std::make_shared<int>(0);
  {
    asio::io_context io;
    asio::co_spawn(io, read_with_own_client(peer.url() + "/stream", chunks), asio::detached);
    // Runs until the stream is under way (however slow the machine), then drops the loop
    // with the transfer still open.
    const auto deadline = Clock::now() + 5s;
    while (*chunks < 2 && Clock::now() < deadline) io.run_for(10ms);
  }
  EXPECT_GE(*chunks, 2);
  EXPECT_TRUE(peer.wait_for_client_aborts(1, 10000ms));
}

namespace {

asio::awaitable<void> send_into(Client client, Request req, std::shared_ptr<std::vector<int>> statuses) {
  auto r = co_await client.send(std::move(req));
  statuses->push_back(r.has_value() ? r->status : -1);
}

// A peer's handler where each answer waits until `n` requests are there: only concurrent
// requests pass (200), the others get 503 after 5 s.
std::function<Reply(const RecordedRequest&)> all_together(int n) {
  struct Barrier {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
  };
  auto barrier = std::make_shared<Barrier>();
  return [barrier, n](const RecordedRequest&) {
    std::unique_lock lock(barrier->mu);
    ++barrier->arrived;
    barrier->cv.notify_all();
    bool all = barrier->cv.wait_for(lock, 5s, [&] { return barrier->arrived >= n; });
    return all ? Reply::text(200, "together") : Reply::text(503, "alone");
  };
}

}  // namespace

TEST_F(HttpClient, FiftyRequestsAreInFlightAtOnce) {
  constexpr int n = 50;
  FakePeer peer;
  peer.on("GET", "/together").handle(all_together(n));
  Client client;
  auto statuses = std::make_shared<std::vector<int>>();
  for (int i = 0; i < n; ++i)
    asio::co_spawn(io, send_into(client, get(peer.url() + "/together"), statuses), asio::detached);
  io.run();
  EXPECT_EQ(*statuses, std::vector<int>(n, 200));
}

TEST_F(HttpClient, ThePoolKeepsAtMost256IdleConnections) {
  constexpr int n = 262;
  FakePeer peer;
  for (int wave = 1; wave <= 2; ++wave) {
    SCOPED_TRACE(wave);
    peer.on("GET", "/together").handle(all_together(n));
    auto statuses = std::make_shared<std::vector<int>>();
    for (int i = 0; i < n; ++i)  // a client each: they all share the pool
      asio::co_spawn(io, send_into(Client(), get(peer.url() + "/together"), statuses), asio::detached);
    io.run();
    io.restart();
    ASSERT_EQ(*statuses, std::vector<int>(n, 200));
  }
  // The second wave found 256 of the first wave's connections kept and opened 6 more.
  EXPECT_EQ(peer.connections(), std::size_t{n + n - 256});
}

namespace {

asio::awaitable<std::string> streamed_final_url(Client client, Request req) {
  auto s = co_await client.stream(std::move(req));
  if (!s.has_value()) co_return "error: " + s.error().text;
  co_return s->final_url();
}

}  // namespace

TEST_F(HttpClient, FinalUrlIsWhereTheAnswerCameFrom) {
  FakePeer home;
  FakePeer other("127.0.0.2");
  home.on("GET", "/direct").json(200, "{}");
  home.on("GET", "/relative").redirect("/final?step=2", 301);
  home.on("GET", "/final").json(200, "{}");
  home.on("GET", "/to-other").redirect(other.url() + "/moved", 307);
  other.on("GET", "/moved").text(200, "moved");
  Client client;

  struct Case {
    std::string url;
    std::string final_url;  // as curl reports it
  };
  for (const auto& c :
       {Case{home.url() + "/direct?x=1", home.url() + "/direct?x=1"}, Case{home.url(), home.url() + "/"},
        Case{home.url() + "/relative", home.url() + "/final?step=2"},
        Case{home.url() + "/to-other", other.url() + "/moved"}}) {
    SCOPED_TRACE(c.url);
    auto r = run(client.send(get(c.url)));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->final_url, c.final_url);
    EXPECT_EQ(run(streamed_final_url(client, get(c.url))), c.final_url);
  }
}

TEST_F(HttpClient, RedirectToAnotherHostDropsAuthorization) {
  FakePeer home;                // 127.0.0.1
  FakePeer other("127.0.0.2");  // another host
  home.on("GET", "/to-other").redirect(other.url() + "/final");
  home.on("GET", "/to-same").redirect(home.url() + "/final");
  home.on("GET", "/final").json(200, "{}");
  other.on("GET", "/final").json(200, "{}");
  Client client(ClientOptions{.default_headers = {{"Authorization", "Bearer secret"}}});

  struct Case {
    std::string path;
    FakePeer* target;
    bool keeps_authorization;
  };
  for (const auto& c : {Case{"/to-other", &other, false}, Case{"/to-same", &home, true}}) {
    SCOPED_TRACE(c.path);
    Request req = get(home.url() + c.path);
    req.headers.set("X-Trace", "7");
    auto r = run(client.send(req));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->status, 200);
    auto seen = c.target->last("/final");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->header("x-trace"), "7");
    EXPECT_EQ(seen->has_header("authorization"), c.keeps_authorization);
    EXPECT_EQ(home.last(c.path)->header("authorization"), "Bearer secret");
  }
}

namespace {

// send() or read_all() of a stream, as one Result.
asio::awaitable<Result<std::string>> whole_body(Client client, Request req, bool streamed) {
  if (!streamed) {
    Result<Response> r = co_await client.send(std::move(req));
    if (!r) co_return lumivane::support::fail(std::move(r).error());
    co_return std::move(r->body);
  }
  auto s = co_await client.stream(std::move(req));
  if (!s) co_return lumivane::support::fail(std::move(s).error());
  co_return co_await s->read_all();
}

}  // namespace

// What send() keeps and read_all() gathers is bounded: a body of exactly the limit is read,
// one byte more fails as too large and the transfer stops there (the peer does not get to
// send the rest), with or without a Content-Length.
TEST_F(HttpClient, AnAnswerPastItsLimitFailsAsTooLarge) {
  constexpr std::size_t kLimit = 64 * 1024;
  FakePeer peer;
  peer.on("GET", "/exact").text(200, std::string(kLimit, 'a'));
  peer.on("GET", "/over").text(200, std::string(kLimit + 1, 'a'));
  peer.on("GET", "/stream-exact").stream(std::vector<std::string>(16, std::string(kLimit / 16, 'b')));
  // 40 MiB in pieces: far more than any socket buffer holds, so a client that went on
  // reading would be seen.
  peer.on("GET", "/huge").stream(std::vector<std::string>(320, std::string(128 * 1024, 'c')));
  Client client;

  struct Case {
    std::string path;
    std::size_t limit;
    bool fits;
  };
  const Case cases[] = {
      {"/exact", kLimit, true},
      {"/over", kLimit, false},
      {"/stream-exact", kLimit, true},
      {"/huge", kLimit, false},
      {"/huge", lumivane::http::kDefaultAnswerLimit, false},  // the default bound: 32 MiB
  };
  std::size_t aborts = 0;
  for (bool streamed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (streamed ? " read_all" : " send") + " limit " + std::to_string(c.limit));
      Request req = get(peer.url() + c.path);
      if (c.limit != lumivane::http::kDefaultAnswerLimit) req.answer_limit = c.limit;
      Result<std::string> body = run(whole_body(client, req, streamed));
      if (c.fits) {
        ASSERT_TRUE(body) << body.error().text;
        EXPECT_EQ(body->size(), kLimit);
        continue;
      }
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().kind, ErrorKind::too_large);
      EXPECT_EQ(body.error().text,
                "error reading response body for url (" + peer.url() + c.path + "): answer too large");
      if (c.path == "/huge") {
        EXPECT_TRUE(peer.wait_for_client_aborts(++aborts, 10s)) << "the transfer went on";
      }
    }
  }
  EXPECT_LT(peer.bytes_sent(), 2 * 320 * 128 * 1024u);  // none of the four 40 MiB answers was sent whole
}


// The silence limit cuts an answer only when the peer sends nothing for that long: before
// the head or in the body; a slow but live stream runs as long as it takes, and a stream
// paused because its reader is behind is not silent.
TEST_F(HttpClient, SilenceLimitCutsOnlyASilentPeer) {
  constexpr auto kSilence = 1000ms;
  FakePeer peer;
  // 3 s of lines 200 ms apart: three times the limit in all, never silent for long.
  peer.on("GET", "/slow").stream(std::vector<std::string>(16, "data: x\n\n"), 200ms);
  // A line, then a pause of twice the limit.
  peer.on("GET", "/pause").stream({"data: 1\n\n", "", "data: 2\n\n"}, 2 * kSilence);
  peer.on("GET", "/silent").silent();
  peer.on("GET", "/late-head").delay(2 * kSilence).json(200, "{}");
  Client client(ClientOptions{.idle_timeout = kSilence});

  Timeline slow = run(read_timeline(client, get(peer.url() + "/slow")));
  EXPECT_EQ(slow.error, "");
  EXPECT_EQ(joined(slow.chunks).size(), 16 * 9u);
  EXPECT_GE(slow.end_at, 3 * kSilence - 200ms);

  Timeline paused = run(read_timeline(client, get(peer.url() + "/pause")));
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(joined(paused.chunks), "data: 1\n\n");
  EXPECT_EQ(paused.error_kind, ErrorKind::timeout);
  EXPECT_EQ(paused.error,
            "error reading response body for url (" + peer.url() + "/pause): no data received for 1000 ms");

  for (std::string path : {"/silent", "/late-head"}) {
    SCOPED_TRACE(path);
    const auto started = Clock::now();
    Result<Response> r = run(client.send(get(peer.url() + path)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::timeout);
    EXPECT_EQ(r.error().text, "error sending request for url (" + peer.url() + path + "): no data received for 1000 ms");
    EXPECT_GE(ms_since(started), kSilence);
  }
  EXPECT_TRUE(peer.wait_for_client_aborts(3, 10s));
}

TEST_F(HttpClient, APausedStreamIsNotSilent) {
  // Long enough that a busy machine's fake peer is never taken for a silent one.
  constexpr auto kSilence = 2000ms;
  constexpr std::size_t piece = 128 * 1024;
  FakePeer peer;
  // 8 MiB at once: the reader's buffer fills and the transfer is paused while it stalls.
  peer.on("GET", "/blob").stream(std::vector<std::string>(64, std::string(piece, 'z')));
  Client client(ClientOptions{.idle_timeout = kSilence});
  Timeline tl = run(read_timeline(client, get(peer.url() + "/blob"), 5 * kSilence / 2));
  EXPECT_EQ(tl.error, "");
  EXPECT_EQ(joined(tl.chunks).size(), 64 * piece);
  EXPECT_GE(tl.end_at, 5 * kSilence / 2);
}

// A client made for another origin's answers follows a redirect only on the request's own
// origin; one anywhere else (another host, port or scheme) is the answer, body unread, and
// the other place is never asked.
TEST_F(HttpClient, SameOriginClientKeepsARedirectElsewhereAsTheAnswer) {
  FakePeer home;
  FakePeer other("127.0.0.2");
  FakePeer other_port;
  home.on("GET", "/final").text(200, "home");
  home.on("GET", "/to-relative").redirect("/final");
  home.on("GET", "/to-absolute").redirect(home.url() + "/final", 301);
  home.on("GET", "/to-other-host").redirect(other.url() + "/final");
  home.on("GET", "/to-other-port").redirect(other_port.url() + "/final", 307);
  home.on("GET", "/to-https").redirect("https://" + home.url().substr(7) + "/final");
  home.on("GET", "/to-closed").redirect("http://127.0.0.1:" + std::to_string(closed_port()) + "/final");
  other.on("GET", "/final").text(200, "other");
  other_port.on("GET", "/final").text(200, "other");
  Client client(ClientOptions{.redirects = lumivane::http::Redirects::same_origin});

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/to-relative", 200, "home"},  {"/to-absolute", 200, "home"}, {"/to-other-host", 302, ""},
      {"/to-other-port", 307, ""},    {"/to-https", 302, ""},        {"/to-closed", 302, ""},
  };
  for (bool streamed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (streamed ? " stream" : " send"));
      int status = 0;
      Result<std::string> body = run(whole_body(client, get(home.url() + c.path), streamed));
      ASSERT_TRUE(body) << body.error().text;
      EXPECT_EQ(*body, c.body);
      if (!streamed) {
        Result<Response> r = run(client.send(get(home.url() + c.path)));
        ASSERT_TRUE(r) << r.error().text;
        status = r->status;
        EXPECT_EQ(r->final_url, c.status == 200 ? home.url() + "/final" : home.url() + c.path);
        EXPECT_EQ(status, c.status);
      }
    }
  }
  EXPECT_EQ(other.requests().size(), 0u);
  EXPECT_EQ(other_port.requests().size(), 0u);
}

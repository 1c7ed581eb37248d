// The server over HTTP/2 (prior knowledge on a plain port; TLS is in tls_test.cpp): the same
// routes give the same answers as over HTTP/1.1, streamed bodies follow flow control, and the
// session's limits hold. Clients: libcurl, and a small nghttp2 client for raw frames.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness/descriptor_limit.hpp"
#include "harness/temp_env.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "web/extract.hpp"
#include "web/h2_client.hpp"
#include "web/listener.hpp"
#include "web/serve.hpp"
#include "web/static_files.hpp"
#include "web/websocket.hpp"

namespace lumivane::web {
namespace {

namespace asio = boost::asio;
using lumivane::testing::H2Client;
using lumivane::testing::TempDir;

// ---- a libcurl client --------------------------------------------------------------------------

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;
  std::string headers;  // the head as received, lower-cased
  std::string body;
  long local_port = 0;

  bool has_header(const std::string& line_start) const { return headers.find("\n" + line_start) != std::string::npos; }
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::size_t collect_lower(char* data, std::size_t size, std::size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  for (std::size_t i = 0; i < size * n; ++i) s->push_back(static_cast<char>(std::tolower(data[i])));
  return size * n;
}

struct FetchOptions {
  std::string method = "GET";
  std::vector<std::string> headers;
  std::optional<std::string> body;
  bool http2 = true;  // prior knowledge; else HTTP/1.1
};

FetchOptions request(std::string method, std::vector<std::string> headers = {},
                     std::optional<std::string> body = std::nullopt) {
  FetchOptions o;
  o.method = std::move(method);
  o.headers = std::move(headers);
  o.body = std::move(body);
  return o;
}

FetchOptions http11() {
  FetchOptions o;
  o.http2 = false;
  return o;
}

Fetched fetch(const std::string& url, const FetchOptions& o = {}) {
  Fetched f;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : o.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  if (o.method == "HEAD")
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else if (o.method != "GET")
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  if (o.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, o.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_lower);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f.headers);
  f.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &f.version);
  curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &f.local_port);
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);
  return f;
}

// ---- handlers --------------------------------------------------------------------------------

boost::asio::awaitable<Response> peer_text(Request req) {
  co_return Response::text(200, req.peer.to_string() + " " + req.method + " " + req.target);
}

boost::asio::awaitable<Response> host_text(Request req) {
  co_return Response::text(
      200, std::string(req.header("host").value_or("-")) + " " + std::string(req.header("cookie").value_or("-")));
}

struct Named {
  std::string provider;
  std::string model;
  static const json::Record& json_record() {
    static const json::Record r =
        json::record<Named>("Named", {json::field<&Named::provider>("provider"), json::field<&Named::model>("model")});
    return r;
  }
};

boost::asio::awaitable<Response> echo_named(Request req) {
  auto body = co_await json_body<Named>(req);
  if (!body) co_return std::move(body.rejection);
  co_return Response::text(200, body->provider + "/" + body->model);
}

boost::asio::awaitable<Response> read_it(Request req) {
  BodyRead b = co_await read_body(req);
  if (b.rejection) co_return Response::rejection(*b.rejection);
  co_return Response::text(200, "read " + std::to_string(b.data.size()));
}

boost::asio::awaitable<Response> ignore_body(Request) { co_return Response::text(200, "ignored"); }

boost::asio::awaitable<Response> fail(Request) {
  throw std::runtime_error("record could not be written");
  co_return Response::empty(200);
}

boost::asio::awaitable<Response> hop_headers(Request) {
  Response r = Response::text(200, "ok");
  for (const char* name : {"Connection", "Transfer-Encoding", "Keep-Alive", "Upgrade", "Proxy-Connection"})
    r.headers.add(name, "x");
  r.headers.add("X-Kept", "  spaced  ");
  r.headers.add("Bad Name", "x");
  co_return r;
}

boost::asio::awaitable<Response> ws_route(Request req) {
  if (auto refused = websocket_rejection(req)) co_return *refused;
  co_return websocket_upgrade([](WebSocket) -> boost::asio::awaitable<void> { co_return; });
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

boost::asio::awaitable<Response> slow(Request) {
  co_await sleep_for(std::chrono::milliseconds(600));
  co_return Response::text(200, "slow");
}

// A producer's life, seen from the test thread.
struct Probe {
  std::atomic<bool> open{false};
  std::atomic<int> produced{0};
  std::atomic<bool> dropped{false};
};

// Set `dropped` when the producer (which holds it) is destroyed.
struct DropFlag {
  explicit DropFlag(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
  DropFlag(const DropFlag&) = delete;
  DropFlag& operator=(const DropFlag&) = delete;
  ~DropFlag() { probe->dropped = true; }
  std::shared_ptr<Probe> probe;
};

// "data: first", then (once the test has seen it) "data: second", an empty piece, the end.
boost::asio::awaitable<std::optional<std::string>> next_event(std::shared_ptr<Probe> p) {
  const int n = p->produced++;
  if (n == 0) co_return "data: first\n\n";
  if (n == 1) {
    while (!p->open) co_await sleep_for(std::chrono::milliseconds(2));
    co_return "data: second\n\n";
  }
  if (n == 2) co_return "";
  co_return std::nullopt;
}

// 4 KiB pieces without end.
boost::asio::awaitable<std::optional<std::string>> endless(std::shared_ptr<Probe> p) {
  ++p->produced;
  co_return std::string(4096, 'e');
}

// One piece, then a wait that only an abort ends.
boost::asio::awaitable<std::optional<std::string>> first_then_wait(std::shared_ptr<Probe> p) {
  if (p->produced++ == 0) co_return "first";
  for (;;) co_await sleep_for(std::chrono::seconds(1));
}

// An answer that never comes: only an abort ends the handler.
boost::asio::awaitable<Response> never_answers(Request) {
  for (;;) co_await sleep_for(std::chrono::seconds(1));
}

// One piece, then an error.
boost::asio::awaitable<std::optional<std::string>> first_then_fail(std::shared_ptr<Probe> p) {
  if (p->produced++ == 0) co_return "partial";
  throw std::runtime_error("upstream broke");
}

using Producer = boost::asio::awaitable<std::optional<std::string>> (*)(std::shared_ptr<Probe>);

boost::asio::awaitable<Response> stream_with(std::shared_ptr<Probe> probe, Producer producer, Request) {
  auto flag = std::make_shared<DropFlag>(probe);
  co_return Response::streaming(200, "text/event-stream", [probe, producer, flag]() { return producer(probe); });
}

Handler streaming(std::shared_ptr<Probe> probe, Producer producer) {
  return [probe, producer](Request req) { return stream_with(probe, producer, std::move(req)); };
}

// Every request waits until `expected` requests are inside at once (at most 5 s).
struct Barrier {
  int expected = 0;
  int arrived = 0;
};

boost::asio::awaitable<Response> meet(std::shared_ptr<Barrier> b, Request req) {
  ++b->arrived;
  for (int i = 0; i < 2500 && b->arrived < b->expected; ++i) co_await sleep_for(std::chrono::milliseconds(2));
  co_return Response::text(200, std::to_string(b->arrived) + " " + req.target);
}

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- the fixture -------------------------------------------------------------------------------

class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  void TearDown() override {
    stop();
    rt.stop();
  }

  void serve(Handler h, ServeLimits limits = {}) {
    auto listener = bind_and_hold("127.0.0.1", {0});
    ASSERT_TRUE(listener);
    port = listener->port();
    task = runtime::spawn(rt.executor(), serve_quietly(listener->release(), std::move(h), limits));
  }
  void stop() {
    if (!task.valid()) return;
    task.abort();
    rt.block_on(task.join());
    task = {};
  }
  static boost::asio::awaitable<void> serve_quietly(int fd, Handler h, ServeLimits limits) {
    co_await web::serve(fd, std::move(h), limits);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  runtime::Runtime rt;
  runtime::TaskHandle task;
  std::uint16_t port = 0;
};

TEST_F(Http2Test, PriorKnowledgeAndHttp11ShareThePort) {
  Router r;
  r.get("/peer", peer_text);
  serve(r.into_handler());

  Fetched h2 = fetch(url("/peer?x=1"));
  ASSERT_EQ(h2.code, CURLE_OK) << curl_easy_strerror(h2.code);
  EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(h2.body, "127.0.0.1:" + std::to_string(h2.local_port) + " GET /peer?x=1");
  EXPECT_TRUE(h2.has_header("date: "));
  EXPECT_TRUE(h2.has_header("content-length: "));

  Fetched h1 = fetch(url("/peer"), http11());
  ASSERT_EQ(h1.code, CURLE_OK);
  EXPECT_EQ(h1.version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(h1.body, "127.0.0.1:" + std::to_string(h1.local_port) + " GET /peer");

  // Many requests on one HTTP/2 connection, each with the connection's peer.
  H2Client c(port);
  ASSERT_TRUE(c.connected());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(c.get("/peer?n=" + std::to_string(i)));
  ASSERT_TRUE(c.run_until([&] {
    for (auto id : ids)
      if (!c.stream(id).closed) return false;
    return true;
  }));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(c.stream(ids[i]).body,
              "127.0.0.1:" + std::to_string(c.local_port()) + " GET /peer?n=" + std::to_string(i));

  // The preface is told apart however it is split across reads: within its first bytes (which
  // an HTTP/1.1 request starting with "P" shares), at its end, and with the frames after it.
  for (const std::size_t apart : {1, 3, 23, 24, 40}) {
    SCOPED_TRACE(apart);
    lumivane::testing::H2ClientOptions split;
    split.first_bytes_apart = apart;
    H2Client slow(port, split);
    ASSERT_TRUE(slow.connected());
    const std::int32_t id = slow.get("/peer");
    ASSERT_TRUE(slow.wait_closed(id));
    EXPECT_EQ(slow.stream(id).status, 200);
    EXPECT_EQ(slow.stream(id).body, "127.0.0.1:" + std::to_string(slow.local_port()) + " GET /peer");
  }
}

// The server-core answers are the same over both protocols: extraction texts, 405, HEAD,
// static files in several pieces, the fallback page, a failing handler.
TEST_F(Http2Test, RoutesAnswerAlikeOverBothProtocols) {
  TempDir dir;
  std::string file_text;
  for (int i = 0; file_text.size() < 3 * static_files::kChunkSize + 17; ++i) file_text += std::to_string(i) + "\n";
  std::ofstream(dir.path() / "app.js") << file_text;
  std::ofstream(dir.path() / "200.html") << "<p>fallback</p>";

  Router r;
  r.post("/json", echo_named).get("/peer", peer_text).get("/fail", fail);
  r.fallback(static_files::service(dir.path()));
  serve(r.into_handler());

  std::string exact = R"({"provider":"a","model":"b"})";
  exact.resize(kDefaultBodyLimit, ' ');
  struct Case {
    std::string name;
    std::string path;
    FetchOptions options;
    int status;
    std::string body;  // exact, unless empty and `body_prefix` is set
    std::string body_prefix;
    std::string header;  // a header line the answer must carry
  };
  const std::string json = "content-type: application/json";
  const std::vector<Case> cases = {
      {"json", "/json", request("POST", {json}, R"({"provider":"a","model":"b"})"), 200, "a/b", "", ""},
      {"exact limit", "/json", request("POST", {json}, exact), 200, "a/b", "", ""},
      {"415", "/json", request("POST", {"content-type: text/plain"}, "{}"), 415,
       "Expected request with `Content-Type: application/json`", "", "content-type: text/plain; charset=utf-8"},
      {"422", "/json", request("POST", {json}, R"({"provider":"a"})"), 422, "",
       "Failed to deserialize the JSON body into the target type: missing field `model`", ""},
      {"413", "/json", request("POST", {json}, std::string(kDefaultBodyLimit + 1, ' ')), 413,
       "Failed to buffer the request body: length limit exceeded", "", ""},
      {"405", "/peer", request("PUT"), 405, "", "", "allow: get, head"},
      {"HEAD", "/peer", request("HEAD"), 200, "", "", "content-length: "},
      {"static", "/app.js", {}, 200, file_text, "", "content-type: text/javascript"},
      {"static HEAD", "/app.js", request("HEAD"), 200, "", "", "content-length: " + std::to_string(file_text.size())},
      {"fallback", "/models", {}, 404, "<p>fallback</p>", "", "content-type: text/html"},
      {"traversal", "/%2e%2e/etc/passwd", {}, 404, "<p>fallback</p>", "", ""},
      {"static 405", "/app.js", request("POST", {}, "x"), 405, "", "", "allow: get, head"},
      {"500", "/fail", {}, 500, "record could not be written", "", ""},
  };
  for (const auto& c : cases) {
    for (bool http2 : {true, false}) {
      FetchOptions o = c.options;
      o.http2 = http2;
      Fetched f = fetch(url(c.path), o);
      const std::string label = c.name + (http2 ? " over HTTP/2" : " over HTTP/1.1");
      ASSERT_EQ(f.code, CURLE_OK) << label << ": " << curl_easy_strerror(f.code);
      EXPECT_EQ(f.version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1) << label;
      EXPECT_EQ(f.status, c.status) << label;
      if (!c.body_prefix.empty())
        EXPECT_EQ(f.body.rfind(c.body_prefix, 0), 0u) << label << ": " << f.body;
      else
        EXPECT_EQ(f.body, c.body) << label;
      if (!c.header.empty()) {
        EXPECT_TRUE(f.has_header(c.header)) << label << ":\n" << f.headers;
      }
    }
  }
}

TEST_F(Http2Test, RequestBodiesAreReadOnDemand) {
  Router r;
  r.post("/read", read_it).post("/ignore", ignore_body).get("/peer", peer_text);
  serve(r.into_handler());
  H2Client c(port);
  auto post = [&](const std::string& path, std::string body, bool with_length) {
    std::vector<std::pair<std::string, std::string>> f = {
        {":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", path}};
    if (with_length) f.emplace_back("content-length", std::to_string(body.size()));
    return c.submit(f, std::move(body));
  };
  // Larger than a stream's window: it arrives as the handler reads it.
  const std::int32_t read = post("/read", std::string(300000, 'r'), true);
  // Never read: the answer comes, the stream is ended without an error, the connection goes on.
  const std::int32_t ignored = post("/ignore", std::string(300000, 'i'), true);
  // "100 Continue" comes first when the handler reads the body.
  const std::int32_t expect = c.submit(
      {{":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/read"}, {"expect", "100-continue"}},
      std::string(1000, 'x'));
  // Over the limit without a declared length: 413 once the limit is passed.
  const std::int32_t over = post("/read", std::string(kDefaultBodyLimit + 1, 'o'), false);
  ASSERT_TRUE(c.run_until([&] {
    return c.stream(read).closed && c.stream(ignored).closed && c.stream(over).closed && c.stream(expect).closed;
  }));
  EXPECT_EQ(c.stream(expect).body, "read 1000");
  EXPECT_EQ(c.stream(expect).interim, std::vector<int>{100});
  EXPECT_TRUE(c.stream(read).interim.empty());
  EXPECT_EQ(c.stream(read).body, "read 300000");
  EXPECT_EQ(c.stream(read).error_code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(c.stream(ignored).status, 200);
  EXPECT_EQ(c.stream(ignored).body, "ignored");
  EXPECT_EQ(c.stream(ignored).error_code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(c.stream(over).status, 413);
  EXPECT_EQ(c.stream(over).body, kBodyLimitText);

  const std::int32_t after = c.get("/peer");
  ASSERT_TRUE(c.wait_closed(after));
  EXPECT_EQ(c.stream(after).status, 200);
}

boost::asio::awaitable<Response> read_when_released(std::shared_ptr<std::atomic<bool>> released, Request req) {
  while (!*released) co_await sleep_for(std::chrono::milliseconds(2));
  co_return co_await read_it(std::move(req));
}

// A body that no handler reads yet holds its client to the stream's first window (65,535 bytes):
// the server opens no window ahead of the handler, so a client cannot make it buffer more.
TEST_F(Http2Test, AnUnreadBodyHoldsTheClientToOneWindow) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  Router r;
  r.post("/later", [released](Request req) { return read_when_released(released, std::move(req)); })
      .get("/peer", peer_text);
  serve(r.into_handler());
  H2Client c(port);
  const std::int32_t id =
      c.submit({{":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/later"}},
               std::string(300000, 'u'));
  ASSERT_TRUE(c.run_until([&] { return c.uploaded(id) == 65535; }));
  // A request answered after the body's bytes arrived: a window the server had opened for them
  // would have come before its answer.
  const std::int32_t peer = c.get("/peer");
  ASSERT_TRUE(c.wait_closed(peer));
  EXPECT_EQ(c.uploaded(id), 65535u);
  EXPECT_EQ(c.send_window(id), 0);
  *released = true;
  ASSERT_TRUE(c.wait_closed(id));
  EXPECT_EQ(c.stream(id).body, "read 300000");
}

TEST_F(Http2Test, StreamedBodyArrivesAsProduced) {
  auto probe = std::make_shared<Probe>();
  Router r;
  r.get("/events", streaming(probe, next_event));
  serve(r.into_handler());
  H2Client c(port);
  const std::int32_t id = c.get("/events");
  // The second piece waits until the first was seen: a server that held the body back would
  // never show it.
  ASSERT_TRUE(c.run_until([&] { return c.stream(id).body == "data: first\n\n"; }));
  EXPECT_EQ(c.stream(id).header("content-type"), "text/event-stream");
  EXPECT_FALSE(c.stream(id).has_header("content-length"));
  probe->open = true;
  ASSERT_TRUE(c.wait_closed(id));
  EXPECT_EQ(c.stream(id).body, "data: first\n\ndata: second\n\n");
  EXPECT_EQ(c.stream(id).error_code, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(probe->dropped);

  // HEAD: the headers only; the producer is never called.
  auto idle = std::make_shared<Probe>();
  Router r2;
  r2.get("/events", streaming(idle, next_event));
  stop();
  serve(r2.into_handler());
  H2Client c2(port);
  const std::int32_t head = c2.get("/events", "a", {}, "HEAD");
  ASSERT_TRUE(c2.wait_closed(head));
  EXPECT_EQ(c2.stream(head).status, 200);
  EXPECT_EQ(c2.stream(head).body, "");
  EXPECT_EQ(idle->produced, 0);
}

TEST_F(Http2Test, ASlowReaderSlowsTheProducer) {
  auto probe = std::make_shared<Probe>();
  Router r;
  r.get("/endless", streaming(probe, endless));
  serve(r.into_handler());
  constexpr std::uint32_t kWindow = 16384;
  H2Client c(port, {.initial_window = kWindow, .manual_windows = true});
  const std::int32_t id = c.get("/endless");
  ASSERT_TRUE(c.run_until([&] { return c.stream(id).body.size() >= kWindow; }));
  c.run_until([] { return false; }, std::chrono::milliseconds(300));
  // The window's worth was taken (4 pieces), one more waits to be taken, and the producer was
  // asked for nothing beyond.
  EXPECT_EQ(c.stream(id).body.size(), kWindow);
  EXPECT_LE(probe->produced, 6);
  const int before = probe->produced;
  // Reading on opens the window, and the producer goes on.
  c.consume(id, c.stream(id).body.size());
  ASSERT_TRUE(c.run_until([&] { return c.stream(id).body.size() >= 2 * kWindow; }));
  EXPECT_GT(probe->produced, before);
  c.reset(id);
  ASSERT_TRUE(c.run_until([&] { return probe->dropped.load(); }));
}

TEST_F(Http2Test, AClientResetDropsTheProducerWhereItWaits) {
  auto probe = std::make_shared<Probe>();
  Router r;
  r.get("/events", streaming(probe, first_then_wait)).get("/peer", peer_text);
  serve(r.into_handler());
  H2Client c(port);
  const std::int32_t id = c.get("/events");
  ASSERT_TRUE(c.run_until([&] { return c.stream(id).body == "first"; }));
  // The server asks for the next piece once "first" is written: reset while that call waits.
  ASSERT_TRUE(c.run_until([&] { return probe->produced.load() == 2; }));
  EXPECT_FALSE(probe->dropped);
  c.reset(id);
  ASSERT_TRUE(c.run_until([&] { return probe->dropped.load(); }, std::chrono::seconds(5)));
  EXPECT_EQ(probe->produced, 2);  // the waiting call was the last one
  // The connection carries on.
  const std::int32_t next = c.get("/peer");
  ASSERT_TRUE(c.wait_closed(next));
  EXPECT_EQ(c.stream(next).status, 200);
}

TEST_F(Http2Test, ABodyThatFailsResetsItsStream) {
  auto probe = std::make_shared<Probe>();
  Router r;
  r.get("/events", streaming(probe, first_then_fail)).get("/peer", peer_text);
  serve(r.into_handler());
  H2Client c(port);
  const std::int32_t id = c.get("/events");
  ASSERT_TRUE(c.wait_closed(id));
  EXPECT_EQ(c.stream(id).status, 200);
  EXPECT_EQ(c.stream(id).body, "partial");
  EXPECT_TRUE(c.stream(id).reset_by_server);
  EXPECT_EQ(c.stream(id).error_code, NGHTTP2_INTERNAL_ERROR);
  const std::int32_t next = c.get("/peer");
  ASSERT_TRUE(c.wait_closed(next));
  EXPECT_EQ(c.stream(next).status, 200);
}

TEST_F(Http2Test, AHundredStreamsRunAtOnceOnOneConnection) {
  auto barrier = std::make_shared<Barrier>();
  barrier->expected = 100;
  Router r;
  r.get("/meet", [barrier](Request req) { return meet(barrier, std::move(req)); });
  serve(r.into_handler());
  H2Client c(port);
  ASSERT_TRUE(c.run_until([&] { return c.settings_received(); }));
  EXPECT_EQ(c.server_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 100u);
  EXPECT_EQ(c.server_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 65536u);
  EXPECT_EQ(c.server_setting(NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL), 0u);

  std::vector<std::int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(c.get("/meet?i=" + std::to_string(i)));
  ASSERT_TRUE(c.run_until(
      [&] {
        for (auto id : ids)
          if (!c.stream(id).closed) return false;
        return true;
      },
      std::chrono::seconds(20)));
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(c.stream(ids[i]).status, 200) << i;
    // Every handler saw all hundred inside at once.
    EXPECT_EQ(c.stream(ids[i]).body, "100 /meet?i=" + std::to_string(i)) << i;
  }
}

// The host that layers see is :authority, or Host without it; the two disagreeing is a
// malformed request.
TEST_F(Http2Test, AuthorityAndHost) {
  Router r;
  r.get("/host", host_text);
  serve(r.into_handler());
  H2Client c(port);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields base = {{":method", "GET"}, {":scheme", "http"}, {":path", "/host"}};
  auto with = [&](Fields extra) {
    Fields f = base;
    for (auto& e : extra) f.push_back(std::move(e));
    return f;
  };
  struct Case {
    std::string name;
    Fields fields;
    int status;  // 0: reset
    std::string body;
  };
  const std::vector<Case> cases = {
      {"authority", with({{":authority", "evil.example"}}), 200, "evil.example -"},
      {"same host", with({{":authority", "localhost:8787"}, {"host", "localhost:8787"}}), 200, "localhost:8787 -"},
      {"other host", with({{":authority", "localhost"}, {"host", "evil.example"}}), 0, ""},
      {"host only", with({{"host", "127.0.0.1"}}), 200, "127.0.0.1 -"},
      // nghttp2's request checks refuse this one before any layer sees it: not local either way.
      {"neither", base, 0, ""},
      {"cookies joined", with({{":authority", "a"}, {"cookie", "x=1"}, {"cookie", "y=2"}}), 200, "a x=1; y=2"},
  };
  for (const auto& cs : cases) {
    const std::int32_t id = c.submit(cs.fields);
    ASSERT_TRUE(c.wait_closed(id)) << cs.name;
    if (cs.status == 0) {
      EXPECT_TRUE(c.stream(id).reset_by_server) << cs.name;
      EXPECT_EQ(c.stream(id).error_code, NGHTTP2_PROTOCOL_ERROR) << cs.name;
      EXPECT_EQ(c.stream(id).status, 0) << cs.name;
    } else {
      EXPECT_EQ(c.stream(id).status, cs.status) << cs.name;
      EXPECT_EQ(c.stream(id).body, cs.body) << cs.name;
    }
  }
  // curl names the host in :authority too.
  Fetched f = fetch(url("/host"), request("GET", {"Host: evil.example"}));
  EXPECT_EQ(f.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(f.body, "evil.example -");
}

TEST_F(Http2Test, AnswersCarryNoConnectionHeaders) {
  Router r;
  r.get("/hop", hop_headers).get("/ws", ws_route);
  serve(r.into_handler());
  H2Client c(port);
  // The client's own checks would reset a stream whose answer carried any of them.
  const std::int32_t id = c.get("/hop");
  ASSERT_TRUE(c.wait_closed(id));
  EXPECT_EQ(c.stream(id).status, 200);
  EXPECT_EQ(c.stream(id).error_code, NGHTTP2_NO_ERROR);
  std::vector<std::string> names;
  for (const auto& [n, v] : c.stream(id).headers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "x-kept", "date", "content-length"}));
  EXPECT_EQ(c.stream(id).header("x-kept"), "spaced");
  // WebSocket stays on HTTP/1.1: over HTTP/2 the route refuses the request itself.
  const std::int32_t ws = c.get("/ws");
  ASSERT_TRUE(c.wait_closed(ws));
  EXPECT_GE(c.stream(ws).status, 400);
}

TEST_F(Http2Test, LimitsOfTheSession) {
  Router r;
  r.get("/peer", peer_text).get("/slow", slow);
  ServeLimits limits;
  limits.head_timeout = std::chrono::milliseconds(300);
  serve(r.into_handler(), limits);

  // A header list over 64 KiB is answered 431.
  {
    H2Client c(port);
    std::vector<std::pair<std::string, std::string>> extra;
    for (int i = 0; i < 5; ++i) extra.emplace_back("x-big-" + std::to_string(i), std::string(14000, 'a' + i));
    const std::int32_t id = c.get("/peer", "a", extra);
    ASSERT_TRUE(c.wait_closed(id));
    EXPECT_EQ(c.stream(id).status, 431);
  }
  // An open stream keeps the connection, however long its handler takes; without one, the
  // server ends the connection after the idle time with a GOAWAY.
  H2Client c(port);
  const std::int32_t id = c.get("/slow");
  ASSERT_TRUE(c.wait_closed(id));
  EXPECT_EQ(c.stream(id).body, "slow");
  // In frame order, so a client that reads late sees the same.
  EXPECT_FALSE(c.stream(id).goaway_before_close);
  EXPECT_TRUE(c.run_until([&] { return c.goaway_received(); }, std::chrono::seconds(5)));

  // The idle timer also covers a peer that never completes its preface.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::send(fd, "PRI * HTTP/2.0\r\n", 16, MSG_NOSIGNAL), 16);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char b;
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
  ::close(fd);
}

// Header blocks whose decoding would hold the runtime thread (HPACK lets one byte stand for a
// whole table entry) end the connection with ENHANCE_YOUR_CALM: one block that decodes far past
// the limit, repeated oversize lists, or more decoded header bytes than a connection's budget.
TEST_F(Http2Test, HeaderBlocksThatDecodeTooMuchEndTheConnection) {
  Router r;
  r.get("/peer", peer_text);
  serve(r.into_handler());
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // A field small enough for the client's encoder to keep in its table (under 3/4 of its 4 KiB)
  // and send again as a one-byte reference.
  auto repeated = [](std::size_t times) { return Fields(times, {"x-bomb", std::string(2900, 'b')}); };
  auto calmed = [](H2Client& c) {
    return c.run_until([&] { return c.connection_closed(); }, std::chrono::seconds(20)) && c.goaway_received() &&
           c.goaway_error_code() == NGHTTP2_ENHANCE_YOUR_CALM;
  };
  {
    SCOPED_TRACE("one block of a thousand references");
    H2Client c(port);
    const std::int32_t id = c.get("/peer", "a", repeated(1000));
    EXPECT_TRUE(calmed(c));
    EXPECT_EQ(c.stream(id).status, 0);
  }
  {
    SCOPED_TRACE("oversize lists, one after another");
    H2Client c(port);
    for (int i = 0; i < 2; ++i) {
      const std::int32_t id = c.get("/peer", "a", repeated(25));
      ASSERT_TRUE(c.wait_closed(id)) << i;
      EXPECT_EQ(c.stream(id).status, 431) << i;
    }
    EXPECT_FALSE(c.goaway_received());
    const std::int32_t third = c.get("/peer", "a", repeated(25));
    EXPECT_TRUE(calmed(c));
    EXPECT_EQ(c.stream(third).status, 0);
  }
  {
    SCOPED_TRACE("lists under the limit, without end");
    H2Client c(port);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 1000; ++i) ids.push_back(c.get("/peer", "a", repeated(20)));
    EXPECT_TRUE(calmed(c));
    int answered = 0;
    for (auto id : ids) answered += c.stream(id).status == 200 ? 1 : 0;
    EXPECT_GT(answered, 0);
    EXPECT_LT(answered, 1000);
  }
  // Other connections are served as before.
  H2Client fresh(port);
  const std::int32_t id = fresh.get("/peer", "a", repeated(20));
  ASSERT_TRUE(fresh.wait_closed(id));
  EXPECT_EQ(fresh.stream(id).status, 200);
}

boost::asio::awaitable<Response> large(Request) { co_return Response::text(200, std::string(1 << 20, 'l')); }

// A peer that opens no window for an answer, or stops sending a body a handler reads, loses
// that stream once the progress limit passes; the connection goes on.
TEST_F(Http2Test, StalledStreamsAreReset) {
  auto probe = std::make_shared<Probe>();
  Router r;
  r.get("/large", large).get("/endless", streaming(probe, endless)).post("/read", read_it).get("/peer", peer_text);
  ServeLimits limits;
  limits.progress_timeout = std::chrono::milliseconds(300);
  serve(r.into_handler(), limits);
  H2Client c(port, {.initial_window = 16384, .manual_windows = true});
  const std::int32_t fixed = c.get("/large");
  const std::int32_t streamed = c.get("/endless");
  const std::int32_t upload =
      c.submit({{":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/read"}},
               std::string(1000, 'u'), true);
  ASSERT_TRUE(
      c.run_until([&] { return c.stream(fixed).closed && c.stream(streamed).closed && c.stream(upload).closed; },
                  std::chrono::seconds(5)));
  for (auto id : {fixed, streamed, upload}) {
    EXPECT_TRUE(c.stream(id).reset_by_server) << id;
    EXPECT_EQ(c.stream(id).error_code, NGHTTP2_CANCEL) << id;
  }
  EXPECT_EQ(c.stream(fixed).body.size(), 16384u);
  EXPECT_TRUE(probe->dropped);
  const std::int32_t after = c.get("/peer");
  ASSERT_TRUE(c.wait_closed(after));
  EXPECT_EQ(c.stream(after).status, 200);
}

// Answers that wait on a client that opens no window hold no descriptors (a large static file is
// opened only while a piece is read), and streams beyond a connection's first must leave the
// descriptor reserve free: at the limit, new requests are still answered over both protocols.
TEST_F(Http2Test, StreamsThatWaitOnTheClientLeaveDescriptorsForNewRequests) {
  TempDir dir;
  std::ofstream(dir.path() / "big.bin") << std::string(1 << 20, 'b');
  Router r;
  r.get("/peer", peer_text);
  r.fallback(static_files::service(dir.path()));
  ServeLimits limits;
  limits.descriptor_reserve = 16;
  // Below 300 descriptors, for this process (the clients' ends count too).
  lumivane::testing::ScopedDescriptorLimit fd_limit(
      static_cast<std::size_t>(lumivane::testing::lowest_free_descriptor()) + 120);
  ASSERT_TRUE(fd_limit.ok());
  serve(r.into_handler(), limits);

  std::vector<std::unique_ptr<H2Client>> clients;
  int answered = 0, refused = 0;
  for (int i = 0; i < 3; ++i) {
    // A window of one byte: each answer sends its first byte and then waits.
    auto c = std::make_unique<H2Client>(port, H2Client::Options{.initial_window = 1, .manual_windows = true});
    ASSERT_TRUE(c->connected()) << i;
    std::vector<std::int32_t> ids;
    for (int k = 0; k < 100; ++k) ids.push_back(c->get("/big.bin"));
    ASSERT_TRUE(c->run_until([&] {
      for (auto id : ids)
        if (c->stream(id).status == 0 && !c->stream(id).closed) return false;
      return true;
    }, std::chrono::seconds(30))) << i;
    for (auto id : ids) {
      if (c->stream(id).status == 200) ++answered;
      if (c->stream(id).closed && c->stream(id).error_code == NGHTTP2_REFUSED_STREAM) ++refused;
    }
    clients.push_back(std::move(c));
  }
  EXPECT_GT(answered, 3);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(answered + refused, 300);

  Fetched h1 = fetch(url("/peer"), http11());
  EXPECT_EQ(h1.code, CURLE_OK) << curl_easy_strerror(h1.code);
  EXPECT_EQ(h1.status, 200);
  H2Client fresh(port);
  ASSERT_TRUE(fresh.connected());
  const std::int32_t id = fresh.get("/peer");
  ASSERT_TRUE(fresh.wait_closed(id));
  EXPECT_EQ(fresh.stream(id).status, 200);
  // Once the waiting streams are gone, the budget is whole again.
  clients.clear();
  ASSERT_TRUE(eventually([&] {
    H2Client c(port);
    std::vector<std::int32_t> ids;
    for (int k = 0; k < 20; ++k) ids.push_back(c.get("/peer"));
    if (!c.run_until([&] {
          for (auto i : ids)
            if (!c.stream(i).closed) return false;
          return true;
        }))
      return false;
    for (auto i : ids)
      if (c.stream(i).status != 200) return false;
    return true;
  }, std::chrono::seconds(10)));
}

// A body that trickles in below the minimum rate loses its stream; the connection goes on.
TEST_F(Http2Test, BodiesBelowTheMinimumRateAreReset) {
  Router r;
  r.post("/read", read_it).get("/peer", peer_text);
  ServeLimits limits;
  limits.min_body_bytes = 1024;
  limits.min_body_window = std::chrono::seconds(1);
  serve(r.into_handler(), limits);
  H2Client c(port);
  const std::int32_t drip =
      c.submit({{":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/read"}},
               std::string(10, 'd'), true);
  const std::int32_t steady =
      c.submit({{":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/read"}},
               std::string(4096, 's'), true);
  // 10 bytes every 50 ms on one stream, 4 KiB on the other, for up to 20 s.
  for (int i = 0; i < 400 && (i < 40 || !c.stream(drip).closed); ++i) {
    if (!c.stream(drip).closed) c.send_more(drip, std::string(10, 'd'));
    if (i < 40) c.send_more(steady, std::string(4096, 's'), i == 39);
    c.run_until([] { return false; }, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(c.stream(drip).closed);
  EXPECT_TRUE(c.stream(drip).reset_by_server);
  EXPECT_EQ(c.stream(drip).error_code, NGHTTP2_CANCEL);
  ASSERT_TRUE(c.wait_closed(steady));
  EXPECT_EQ(c.stream(steady).status, 200);
  EXPECT_EQ(c.stream(steady).body, "read " + std::to_string(41 * 4096));
  const std::int32_t after = c.get("/peer");
  ASSERT_TRUE(c.wait_closed(after));
  EXPECT_EQ(c.stream(after).status, 200);
}

// Aborting the serve task ends HTTP/2 connections at once: streamed answers and running
// handlers included.
TEST_F(Http2Test, AbortingTheServeTaskEndsOpenConnections) {
  auto probe = std::make_shared<Probe>();
  Router r;
  r.get("/events", streaming(probe, first_then_wait)).get("/slow", never_answers);
  serve(r.into_handler());
  H2Client c(port);
  const std::int32_t events = c.get("/events");
  const std::int32_t slow_id = c.get("/slow");
  ASSERT_TRUE(c.run_until([&] { return c.stream(events).body == "first"; }));
  stop();
  // The connections are ended, not waited for: their tasks unwind right after.
  EXPECT_TRUE(c.run_until([&] { return c.connection_closed(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(eventually([&] { return probe->dropped.load(); }));
  EXPECT_FALSE(c.stream(slow_id).closed);
}

// Near the descriptor limit, HTTP/2 connections without an open stream count as idle and make
// room like idle HTTP/1.1 connections.
TEST_F(Http2Test, IdleConnectionsMakeRoomNearTheDescriptorLimit) {
  Router r;
  r.get("/peer", peer_text);
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  ServeLimits limits;
  limits.descriptor_reserve = 4;
  limits.descriptor_limit = static_cast<std::size_t>(probe) + 40;
  serve(r.into_handler(), limits);

  std::vector<std::unique_ptr<H2Client>> idle;
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_unique<H2Client>(port);
    ASSERT_TRUE(c->connected()) << i;
    const std::int32_t id = c->get("/peer");
    ASSERT_TRUE(c->wait_closed(id)) << i;
    idle.push_back(std::move(c));
  }
  EXPECT_TRUE(idle.front()->run_until([&] { return idle.front()->connection_closed(); }, std::chrono::seconds(5)));
  H2Client fresh(port);
  const std::int32_t id = fresh.get("/peer");
  ASSERT_TRUE(fresh.wait_closed(id));
  EXPECT_EQ(fresh.stream(id).status, 200);
  const std::int32_t again = idle.back()->get("/peer");
  ASSERT_TRUE(idle.back()->wait_closed(again));
  EXPECT_EQ(idle.back()->stream(again).status, 200);
}

}  // namespace
}  // namespace lumivane::web

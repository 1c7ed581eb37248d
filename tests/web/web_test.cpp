// The server's HTTP layer: routing, extraction, and the transport over real sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/server.hpp"
#include "harness/descriptor_limit.hpp"
#include "harness/raw_http.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "support/log.hpp"
#include "web/extract.hpp"
#include "web/h2_client.hpp"
#include "web/serve.hpp"
#include "web/transport.hpp"
#include "web/websocket.hpp"

namespace lumivane::web {
namespace {

namespace asio = boost::asio;
using lumivane::testing::raw_request;
using lumivane::testing::RawConnection;

boost::asio::awaitable<Response> say(std::string text, Request req) {
  std::string params;
  for (auto& [k, v] : req.params) params += k + "=" + v + ";";
  co_return Response::text(200, text + (params.empty() ? "" : " " + params));
}

Handler says(std::string text) {
  return [text](Request req) { return say(text, std::move(req)); };
}

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  void TearDown() override {
    if (serve_task) {
      serve_task->abort();
      runtime::TaskHandle t = *serve_task;
      rt.block_on(t.join());
    }
    rt.stop();
  }

  Response call(const Handler& h, Request req) { return rt.block_on(h(std::move(req))); }
  Response call(const Handler& h, std::string method, std::string target) {
    return call(h, Request::make(std::move(method), std::move(target)));
  }

  // Serves `h` on a port of 127.0.0.1.
  void serve(Handler h, ServeLimits limits = {}) {
    auto listener = web::bind_and_hold("127.0.0.1", {0});
    ASSERT_TRUE(listener);
    port = listener->port();
    int fd = listener->release();
    serve_task = runtime::spawn(rt.executor(), serve_and_ignore(fd, std::move(h), limits));
  }
  static boost::asio::awaitable<void> serve_and_ignore(int fd, Handler h, ServeLimits limits) {
    co_await web::serve(fd, std::move(h), limits);
  }

  runtime::Runtime rt;
  std::optional<runtime::TaskHandle> serve_task;
  std::uint16_t port = 0;
};

// ---- routing ---------------------------------------------------------------------------

TEST_F(WebTest, RoutesMatchExactPathsAndParameters) {
  Router r;
  r.get("/api/models/pull/{id}", says("pull"))
      .get("/api/models/pull/latest", says("literal"))
      .get("/api/status", says("status"))
      .put("/api/status", says("put status"));
  r.fallback(says("fallback"));
  Handler h = r.into_handler();

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/api/status", 200, "status"},
      {"GET", "/api/status?x=1", 200, "status"},
      {"PUT", "/api/status", 200, "put status"},
      {"HEAD", "/api/status", 200, "status"},  // the GET handler; the server drops the body
      {"GET", "/api/models/pull/abc", 200, "pull id=abc;"},
      {"GET", "/api/models/pull/a%20b", 200, "pull id=a b;"},
      {"GET", "/api/models/pull/latest", 200, "literal"},
      {"GET", "/api/models/pull/", 200, "fallback"},
      {"GET", "/api/models/pull/a/b", 200, "fallback"},
      {"GET", "/api/status/", 200, "fallback"},
      {"GET", "/API/status", 200, "fallback"},
      {"GET", "/api/%73tatus", 200, "fallback"},
  };
  for (const auto& c : cases) {
    Response res = call(h, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }

  Response res = call(h, "POST", "/api/status");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.headers.get("Allow"), "GET, HEAD, PUT");
  EXPECT_EQ(res.body, "");

  Router bare;
  bare.get("/x", says("x"));
  EXPECT_EQ(call(bare.into_handler(), "GET", "/y").status, 404);
}

boost::asio::awaitable<Response> tag(std::string name, Next next, Request req) {
  Response res = co_await (*next)(std::move(req));
  res.headers.add("X-Layer", name);
  co_return res;
}

Layer tagging(std::string name) {
  return [name](Handler inner) -> Handler {
    Next next = std::make_shared<const Handler>(std::move(inner));
    return [name, next](Request req) { return tag(name, next, std::move(req)); };
  };
}

TEST_F(WebTest, RouteLayersWrapOnlyTheRoutesAlreadyAdded) {
  Router inner;
  inner.get("/a", says("a"));
  inner.route_layer(tagging("inner"));
  Router outer;
  outer.get("/b", says("b"));
  outer.merge(std::move(inner));
  outer.route_layer(tagging("outer"));
  outer.get("/c", says("c"));
  outer.fallback(says("fallback"));
  Handler h = outer.into_handler();

  auto layers = [&](const char* method, const char* path) {
    std::string out;
    Response res = call(h, method, path);
    for (auto v : res.headers.get_all("X-Layer")) out += std::string(v) + ",";
    return out;
  };
  EXPECT_EQ(layers("GET", "/a"), "inner,outer,");
  EXPECT_EQ(layers("GET", "/b"), "outer,");
  EXPECT_EQ(layers("POST", "/b"), "outer,");  // the 405 is inside the layer
  EXPECT_EQ(layers("GET", "/c"), "");
  EXPECT_EQ(layers("GET", "/zzz"), "");

  EXPECT_EQ(outer.paths(), (std::vector<std::string>{"/b", "/a", "/c"}));
  Router clash;
  clash.post("/a", says("other"));
  EXPECT_THROW(outer.merge(clash), std::logic_error);
  EXPECT_THROW(Router().get("/d", says("1")).get("/d", says("2")), std::logic_error);
}

// A layer that only adds to the answer: a step of its own, no coroutine.
Layer stepping(std::string name) {
  return [name](Handler inner) -> Handler {
    Next next = std::make_shared<const Handler>(std::move(inner));
    return [name, next](Request&& req) {
      return then(next, std::move(req), [name](Response& res) -> std::optional<asio::awaitable<Response>> {
        res.headers.add("X-Layer", name);
        return std::nullopt;
      });
    };
  };
}

asio::awaitable<Response> retitled_later(Response res) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // a real wait
  res.status = 203;
  res.headers.add("X-Layer", "async");
  co_return res;
}

// A layer whose step waits before it gives the answer in the handler's stead.
Layer retitling() {
  return [](Handler inner) -> Handler {
    Next next = std::make_shared<const Handler>(std::move(inner));
    return [next](Request&& req) {
      return then(next, std::move(req), [](Response& res) -> std::optional<asio::awaitable<Response>> {
        return retitled_later(std::move(res));
      });
    };
  };
}

asio::awaitable<Response> fails(Request) {
  throw std::runtime_error("no answer");
  co_return Response::empty(200);
}

// Layers that only change the answer leave steps the server runs once the handler has answered:
// in the same order as layers that await their handler (innermost first, a coroutine layer
// between them in its place), whether the handler is called directly or served over HTTP/1.1
// or HTTP/2; a handler that fails leaves no step run.
TEST_F(WebTest, AnswerStepsRunInnermostFirstWhereverTheHandlerIsCalled) {
  Router r;
  r.get("/a", says("a")).get("/fail", fails);
  r.route_layer(stepping("inner"));
  r.route_layer(retitling());
  r.route_layer(tagging("coroutine"));
  r.route_layer(stepping("outer"));
  r.get("/plain", says("plain"));
  const Handler h = stepping("app")(r.into_handler());
  serve(h);

  const std::string all = "inner,async,coroutine,outer,app,";
  auto layers = [](const auto& values) {
    std::string out;
    for (const auto& v : values) out += std::string(v) + ",";
    return out;
  };
  Response direct = call(h, "GET", "/a");
  EXPECT_EQ(direct.status, 203);
  EXPECT_EQ(layers(direct.headers.get_all("X-Layer")), all);
  EXPECT_EQ(layers(call(h, "GET", "/plain").headers.get_all("X-Layer")), "app,");
  EXPECT_THROW(call(h, "GET", "/fail"), std::runtime_error);

  RawConnection c("127.0.0.1", port);
  ASSERT_TRUE(c.connected());
  for (const auto& [target, status, expected] : {std::tuple<std::string, int, std::string>{"/a", 203, all},
                                                 {"/plain", 200, "app,"},
                                                 {"/fail", 500, ""},
                                                 {"/a", 203, all}}) {
    ASSERT_TRUE(c.send(raw_request("GET", target, {{"Host", "a"}})));
    auto res = c.read_response();
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, status) << target;
    std::vector<std::string> values;
    for (const auto& [name, value] : res->headers)
      if (name == "X-Layer") values.push_back(value);
    EXPECT_EQ(layers(values), expected) << target;
  }

  lumivane::testing::H2Client h2(port);
  ASSERT_TRUE(h2.connected());
  const std::int32_t a = h2.get("/a");
  const std::int32_t failed = h2.get("/fail");
  ASSERT_TRUE(h2.run_until([&] { return h2.stream(a).closed && h2.stream(failed).closed; }));
  EXPECT_EQ(h2.stream(a).status, 203);
  std::vector<std::string> values;
  for (const auto& [name, value] : h2.stream(a).headers)
    if (name == "x-layer") values.push_back(value);
  EXPECT_EQ(layers(values), all);
  EXPECT_EQ(h2.stream(failed).status, 500);
  EXPECT_FALSE(h2.stream(failed).has_header("x-layer"));
}

// ---- extraction ------------------------------------------------------------------------

struct Named {
  std::string provider;
  std::string model;
  std::optional<std::string> instance_id;
  static const json::Record& json_record() {
    static const json::Record r =
        json::record<Named>("Named", {json::field<&Named::provider>("provider"), json::field<&Named::model>("model"),
                                      json::field<&Named::instance_id>("instance_id", json::Presence::Optional)});
    return r;
  }
};

boost::asio::awaitable<Response> echo_named(Request req) {
  auto body = co_await json_body<Named>(req);
  if (!body) co_return std::move(body.rejection);
  co_return Response::text(200, body->provider + "/" + body->model);
}

struct Titled {
  std::string name;
  static const json::Record& json_record() {
    static const json::Record r = json::record<Titled>("Titled", {json::field<&Titled::name>("name")});
    return r;
  }
};

TEST(JsonBodyReader, RejectionStatusesAndTexts) {
  auto missing_type = read_json_body<Titled>("text/plain", "{}");
  EXPECT_EQ(missing_type.rejection.status, 415);
  EXPECT_EQ(missing_type.rejection.text, "Expected request with `Content-Type: application/json`");

  auto syntax = read_json_body<Titled>("application/json", "{\"name\":\"a\"}x");
  EXPECT_EQ(syntax.rejection.status, 400);
  EXPECT_EQ(syntax.rejection.text, "Failed to parse the request body as JSON: trailing characters at line 1 column 13");

  auto data = read_json_body<Titled>("application/json; charset=utf-8", "{}");
  EXPECT_EQ(data.rejection.status, 422);
  EXPECT_EQ(data.rejection.text,
            "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2");

  EXPECT_TRUE(read_json_body<Titled>("application/vnd.api+json", "{\"name\":\"x\"}"));
  EXPECT_FALSE(is_json_content_type("application/jsonx"));
  EXPECT_FALSE(is_json_content_type(""));
  EXPECT_TRUE(is_json_content_type("Application/JSON"));
}

TEST_F(WebTest, JsonBodyRejections) {
  Handler h = echo_named;
  auto post = [&](std::string content_type, std::string body) {
    Headers headers;
    if (!content_type.empty()) headers.set("Content-Type", content_type);
    return call(h, Request::make("POST", "/x", headers, std::move(body)));
  };
  Response r = post("application/json", R"({"provider":"ollama","model":"m","extra":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ollama/m");
  EXPECT_EQ(post("application/json; charset=utf-8", R"({"provider":"a","model":"b"})").status, 200);

  r = post("", R"({"provider":"a","model":"b"})");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");

  r = post("application/json", R"({"provider":"a"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body.rfind("Failed to deserialize the JSON body into the target type: missing field `model`", 0), 0u)
      << r.body;

  r = post("application/json", R"({"provider":"a","model":5})");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("model: invalid type: integer `5`, expected a string"), std::string::npos) << r.body;

  r = post("application/json", "not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << r.body;

  std::string exact = R"({"provider":"a","model":"b"})";
  exact.resize(web::kDefaultBodyLimit, ' ');
  EXPECT_EQ(post("application/json", exact).status, 200);

  r = post("application/json", std::string(web::kDefaultBodyLimit + 1, ' '));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(WebTest, QueryExtraction) {
  auto read = [](std::string target) { return query<Named>(Request::make("GET", target)); };
  auto q = read("/x?provider=lm+studio&model=a%2Fb%3Ac&unknown=1&unknown=2");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->provider, "lm studio");
  EXPECT_EQ(q->model, "a/b:c");
  EXPECT_FALSE(q->instance_id);

  q = read("/x?provider=ollama");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.rejection.status, 400);
  EXPECT_EQ(q.rejection.body, "Failed to deserialize query string: missing field `model`");

  q = read("/x?provider=a&model=b&model=c");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.rejection.body, "Failed to deserialize query string: duplicate field `model`");
}

struct Numbers {
  std::optional<std::uint64_t> offset;
  std::optional<std::uint32_t> small;
  std::optional<std::int32_t> delta;
  std::optional<double> ratio;
  std::optional<bool> flag;
  static const json::Record& json_record() {
    static const json::Record r =
        json::record<Numbers>("Numbers", {json::field<&Numbers::offset>("offset", json::Presence::Optional),
                                          json::field<&Numbers::small>("small", json::Presence::Optional),
                                          json::field<&Numbers::delta>("delta", json::Presence::Optional),
                                          json::field<&Numbers::ratio>("ratio", json::Presence::Optional),
                                          json::field<&Numbers::flag>("flag", json::Presence::Optional)});
    return r;
  }
};

TEST_F(WebTest, QueryNumbersAreParsedFromTheirText) {
  struct Case {
    std::string query;
    std::string refused;  // empty: read
  };
  const Case cases[] = {
      {"offset=18446744073709551615&small=4294967295&delta=-2147483648&ratio=-1.5e3&flag=true", ""},
      {"offset=%2B7", ""},
      {"offset=", "cannot parse integer from empty string"},
      {"offset=-1", "invalid digit found in string"},
      {"offset=-0", "invalid digit found in string"},
      {"offset=1x", "invalid digit found in string"},
      {"offset=+", "invalid digit found in string"},
      {"offset=18446744073709551616", "number too large to fit in target type"},
      {"small=4294967296", "number too large to fit in target type"},
      {"delta=-2147483649", "number too small to fit in target type"},
      {"ratio=1.", ""},
      {"ratio=e5", "invalid float literal"},
      {"flag=yes", "provided string was not `true` or `false`"},
      // pairs are read in order: the first problem wins
      {"offset=x&offset=1", "invalid digit found in string"},
      {"offset=1&offset=x", "duplicate field `offset`"},
  };
  for (const auto& c : cases) {
    auto q = query<Numbers>(Request::make("GET", "/x?" + c.query));
    if (c.refused.empty()) {
      EXPECT_TRUE(q) << c.query << ": " << q.rejection.body;
    } else {
      ASSERT_FALSE(q) << c.query;
      EXPECT_EQ(q.rejection.status, 400) << c.query;
      EXPECT_EQ(q.rejection.body, "Failed to deserialize query string: " + c.refused) << c.query;
    }
  }
  auto q = query<Numbers>(
      Request::make("GET", "/x?offset=18446744073709551615&small=4294967295&delta=-2147483648&ratio=-1.5e3&flag=true"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->offset, UINT64_MAX);
  EXPECT_EQ(q->small, UINT32_MAX);
  EXPECT_EQ(q->delta, INT32_MIN);
  EXPECT_EQ(q->ratio, -1500.0);
  EXPECT_EQ(q->flag, true);
  EXPECT_EQ(query<Numbers>(Request::make("GET", "/x?offset=%2B7"))->offset, 7u);
  EXPECT_FALSE(query<Numbers>(Request::make("GET", "/x"))->offset);
}

// ---- transport -------------------------------------------------------------------------

boost::asio::awaitable<Response> peer_text(Request req) {
  co_return Response::text(200, req.peer.to_string() + " " + req.method + " " + req.target);
}

boost::asio::awaitable<Response> ignore_body(Request) { co_return Response::text(200, "ignored"); }

boost::asio::awaitable<Response> read_it(Request req) {
  BodyRead b = co_await read_body(req);
  co_return Response::text(200, "read " + std::to_string(b.data.size()));
}

boost::asio::awaitable<Response> fail(Request) {
  throw std::runtime_error("record could not be written");
  co_return Response::empty(200);
}

namespace {

// TCP_NODELAY of this process's socket connected from `peer_port` to `port` on loopback (the
// server runs in the test's process): -1 when no such socket is open.
int server_side_no_delay(std::uint16_t port, std::uint16_t peer_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t local_size = sizeof local;
    socklen_t remote_size = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0)
      continue;
    if (ntohs(local.sin_port) != port || ntohs(remote.sin_port) != peer_port) continue;
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0) found = value != 0 ? 1 : 0;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// Small writes (a streamed answer's pieces) go out at once on every connection: the first one,
// which tells whether accepted sockets take the listener's option, and those after it.
TEST_F(WebTest, AcceptedConnectionsWriteWithoutDelay) {
  Router r;
  r.get("/peer", peer_text);
  serve(r.into_handler());
  for (int i = 0; i < 3; ++i) {
    RawConnection c("127.0.0.1", port, "127.0.0.2");
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(raw_request("GET", "/peer", {{"Host", "a"}})));
    ASSERT_TRUE(c.read_response());
    EXPECT_EQ(server_side_no_delay(port, c.local_port()), 1) << "connection " << i;
  }
}

TEST_F(WebTest, ConnectionsKeepAliveAndCarryThePeer) {
  Router r;
  r.get("/peer", peer_text).post("/ignore", ignore_body).post("/read", read_it).get("/fail", fail);
  serve(r.into_handler());

  RawConnection c("127.0.0.1", port, "127.0.0.2");
  ASSERT_TRUE(c.connected());
  // Two requests at once (pipelined), then more on the same connection.
  ASSERT_TRUE(c.send(raw_request("GET", "/peer?q=1", {{"Host", "a"}}) + raw_request("GET", "/peer", {{"Host", "a"}})));
  for (const char* target : {"/peer?q=1", "/peer"}) {
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "127.0.0.2:" + std::to_string(c.local_port()) + " GET " + target);
    EXPECT_FALSE(res->header("connection"));
  }
  // A body the handler never reads is skipped, and the connection goes on.
  ASSERT_TRUE(c.send(raw_request("POST", "/ignore", {{"Host", "a"}}, std::string(100000, 'x'))));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ignored");
  ASSERT_TRUE(c.send(raw_request("POST", "/read", {{"Host", "a"}}, "12345")));
  res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "read 5");
  // A handler that throws answers 500 with its message.
  ASSERT_TRUE(c.send(raw_request("GET", "/fail", {{"Host", "a"}})));
  res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "record could not be written");
  // HEAD: the GET handler's headers, no body.
  ASSERT_TRUE(c.send(raw_request("HEAD", "/peer", {{"Host", "a"}})));
  res = c.read_response(true);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->header("content-length"), "0");
  // Connection: close is honoured.
  ASSERT_TRUE(c.send(raw_request("GET", "/peer", {{"Host", "a"}, {"Connection", "close"}})));
  res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header("connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());

  // "100 Continue" is sent only when the handler reads the body.
  RawConnection expect("127.0.0.1", port);
  ASSERT_TRUE(expect.send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(expect.read_line(), "HTTP/1.1 100 Continue");
  EXPECT_EQ(expect.read_line(), "");
  ASSERT_TRUE(expect.send("12345"));
  res = expect.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "read 5");
  ASSERT_TRUE(expect.send("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(expect.read_line(), "HTTP/1.1 200 OK");  // no "100 Continue" first
  EXPECT_TRUE(expect.closed_by_peer());              // and the unsent body ends the connection

  // A request whose first bytes come alone (too few to tell it from the HTTP/2 preface, which
  // also starts with "P"), then in more pieces, is read whole, and the next one after it.
  RawConnection pieces("127.0.0.1", port);
  const std::string posted = raw_request("POST", "/read", {{"Host", "a"}}, "123");
  for (const std::string& piece : {posted.substr(0, 1), posted.substr(1, 2), posted.substr(3, 20), posted.substr(23)}) {
    ASSERT_TRUE(pieces.send(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  res = pieces.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "read 3");
  ASSERT_TRUE(pieces.send(raw_request("GET", "/peer", {{"Host", "a"}})));
  res = pieces.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "127.0.0.1:" + std::to_string(pieces.local_port()) + " GET /peer");

  // Garbage gets a 400 and the connection ends.
  RawConnection bad("127.0.0.1", port);
  ASSERT_TRUE(bad.send("NOT HTTP\r\n\r\n"));
  res = bad.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(bad.closed_by_peer());
}

boost::asio::awaitable<Response> host_text(Request req) {
  co_return Response::text(200, std::string(req.header("host").value_or("-")) + " " + req.path);
}

// Requests whose framing could be read two ways are refused before any body is read, and the
// connection ends: what follows a refused head never runs as a request of its own.
TEST_F(WebTest, AmbiguousFramingIsRefused) {
  Router r;
  r.get("/peer", peer_text).post("/read", read_it).get("/host", host_text);
  serve(r.into_handler());
  const std::string smuggled = "GET /peer HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string head;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"POST /read HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400, ""},
      {"POST /read HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n", 400, ""},
      {"POST /read HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400, ""},
      {"POST /read HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 400, ""},
      {"POST /read HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {"POST /read HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {"POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {"POST /read HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {"GET /peer HTTP/1.1\r\n\r\n", 400, ""},
      {"GET /peer HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"GET /peer HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"GET ftp://a/host HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"GET http://user@localhost/host HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, ""},
      {"GET http:///host HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, ""},
      // Sound requests for comparison.
      {"POST /read HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\n12345\r\n0\r\n\r\n", 200, "read 5"},
      {"GET /host HTTP/1.0\r\n\r\n", 200, "- /host"},
      // An absolute-form target names the host: it replaces what Host says.
      {"GET http://evil.example:8787/host?x HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "evil.example:8787 /host"},
      {"GET HTTP://127.0.0.1/host HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200, "127.0.0.1 /host"},
  };
  for (const auto& c : cases) {
    RawConnection conn("127.0.0.1", port);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(c.head + (c.status == 400 ? smuggled : std::string())));
    auto res = conn.read_response();
    ASSERT_TRUE(res) << c.head;
    EXPECT_EQ(res->status, c.status) << c.head;
    if (c.status == 400) {
      EXPECT_TRUE(conn.closed_by_peer()) << c.head;  // and the smuggled request never answered
    } else {
      EXPECT_EQ(res->body, c.body) << c.head;
    }
  }
}

boost::asio::awaitable<Response> large_answer(Request) { co_return Response::text(200, std::string(64 << 20, 'x')); }

// A peer that stops sending a body, or stops reading an answer, loses its connection once
// the progress limit passes; an idle connection is closed quietly.
// A header goes out only when it cannot end the head or start a field of its own: a CR, an LF
// or a NUL anywhere in the value (before, inside or after an eight-byte run) keeps it back.
TEST(SafeField, ValuesWithLineBreaksOrNulAreRefusedWherever) {
  EXPECT_TRUE(transport::safe_field("x-plain", ""));
  EXPECT_TRUE(transport::safe_field("x-plain", "text/event-stream; charset=utf-8 \t\x7f\xc3\xa9"));
  EXPECT_FALSE(transport::safe_field("", "v"));
  for (const std::string_view name : {"x y", "x:y", "x\x7fy", "x\xc3\xa9"})
    EXPECT_FALSE(transport::safe_field(name, "v")) << name;
  // A byte that cannot stand in a name, before, inside or after an eight-byte run; its
  // neighbours that may.
  for (std::size_t length = 1; length <= 19; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string name(length, 'n');
      for (const char bad : {'\0', '\x1f', ' ', ':', '\x7f', '\x80', '\xff'}) {
        name[at] = bad;
        EXPECT_FALSE(transport::safe_field(name, "v")) << int(bad) << " at " << at << " of " << length;
      }
      for (const char fine : {'!', '9', ';', '~'}) {
        name[at] = fine;
        EXPECT_TRUE(transport::safe_field(name, "v")) << fine << " at " << at << " of " << length;
      }
    }
  }
  for (const char bad : {'\r', '\n', '\0'}) {
    for (std::size_t length = 1; length <= 19; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string value(length, 'v');
        value[at] = bad;
        EXPECT_FALSE(transport::safe_field("x-field", value)) << int(bad) << " at " << at << " of " << length;
        value[at] = '\x0b';  // a neighbour of CR and LF that may stay
        EXPECT_TRUE(transport::safe_field("x-field", value)) << at << " of " << length;
      }
    }
  }
}

TEST_F(WebTest, StalledPeersAreCutOff) {
  support::LogCapture logs("debug");
  Router r;
  r.post("/read", read_it).get("/large", large_answer).get("/peer", peer_text);
  ServeLimits limits;
  limits.progress_timeout = std::chrono::milliseconds(300);
  limits.head_timeout = std::chrono::milliseconds(300);
  serve(r.into_handler(), limits);

  // A declared body that never comes.
  RawConnection trickle("127.0.0.1", port);
  ASSERT_TRUE(trickle.send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789"));
  EXPECT_TRUE(trickle.closed_by_peer(std::chrono::seconds(5)));

  // An answer that is never read: after a pause the rest of it is gone.
  RawConnection stalled("127.0.0.1", port);
  ASSERT_TRUE(stalled.limit_receive_buffer(64 * 1024));
  ASSERT_TRUE(stalled.send(raw_request("GET", "/large", {{"Host", "a"}})));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(stalled.read_response(false, std::chrono::seconds(10)));

  // Idle past the head limit: closed, and nothing worth a warning is logged.
  RawConnection idle("127.0.0.1", port);
  ASSERT_TRUE(idle.send(raw_request("GET", "/peer", {{"Host", "a"}})));
  ASSERT_TRUE(idle.read_response());
  EXPECT_TRUE(idle.closed_by_peer(std::chrono::seconds(5)));
  for (const auto& record : logs.records())
    EXPECT_GT(static_cast<int>(record.level), static_cast<int>(support::LogLevel::Warn)) << record.line;

  // A slow but steady reader gets all of an answer: the limit is on each write's progress,
  // not on the whole answer (32 pauses of 250 ms: the answer takes longer than the limit of
  // 6 s, each pause leaves it a wide margin on a loaded machine).
  serve_task->abort();
  rt.block_on(serve_task->join());
  limits.progress_timeout = std::chrono::seconds(6);
  serve(r.into_handler(), limits);
  RawConnection steady("127.0.0.1", port);
  ASSERT_TRUE(steady.limit_receive_buffer(64 * 1024));
  ASSERT_TRUE(steady.send(raw_request("GET", "/large", {{"Host", "a"}})));
  auto head = steady.read_line(std::chrono::seconds(120));
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "HTTP/1.1 200 OK");
  while (auto line = steady.read_line()) {
    if (line->empty()) break;
  }
  std::size_t received = 0;
  for (int i = 0; i < 32; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto piece = steady.read_bytes(std::size_t{2} << 20, std::chrono::seconds(30));
    ASSERT_TRUE(piece) << "cut off after " << received << " bytes";
    received += piece->size();
  }
  EXPECT_EQ(received, std::size_t{64} << 20);
}

// The minimum rate's deadline: the last `bytes` must have come within the window (to a 64th of
// `bytes`); until that many came, the window runs from the start.
TEST(BodyRate, TheLastWindowMustHoldEnough) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::seconds;
  const Clock::time_point t0{};
  struct Arrival {
    int at;  // seconds after the start
    std::size_t n;
  };
  struct Case {
    std::string name;
    std::size_t bytes;
    std::vector<Arrival> arrivals;
    int deadline;  // seconds after the start
  };
  const std::vector<Case> cases = {
      {"nothing yet", 64, {}, 10},
      {"not yet a window's worth", 64, {{1, 63}}, 10},
      {"a window's worth from the start", 64, {{1, 64}}, 10},
      {"one more byte moves the window", 64, {{1, 64}, {5, 1}}, 11},
      {"a burst, then silence", 64, {{2, 1000}}, 12},
      {"a trickle after a burst", 64, {{2, 1000}, {3, 10}}, 12},
      // Counted in whole steps, on the strict side: the window runs from the byte that
      // completed the step before the last 64 (here the one at 2 s).
      {"steady", 64, {{1, 32}, {2, 32}, {3, 32}, {4, 32}}, 12},
      {"steps of a 64th", 6400, {{1, 3200}, {2, 3200}, {3, 99}, {4, 100}}, 11},
  };
  for (const auto& c : cases) {
    transport::RateWatch rate(c.bytes, seconds(10), t0);
    for (const auto& a : c.arrivals) rate.add(a.n, t0 + seconds(a.at));
    EXPECT_EQ(std::chrono::duration_cast<seconds>(rate.deadline() - t0).count(), c.deadline) << c.name;
  }
}

// A body that trickles in below the minimum rate ends its connection, however steadily each
// byte comes (every one is progress); a body above the rate is read whole, however long it takes.
TEST_F(WebTest, BodiesBelowTheMinimumRateAreCut) {
  Router r;
  r.post("/read", read_it);
  ServeLimits limits;
  limits.min_body_bytes = 1024;
  limits.min_body_window = std::chrono::seconds(1);
  serve(r.into_handler(), limits);
  const std::string head = "POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 102400\r\n\r\n";

  // 10 bytes every 50 ms: 200 bytes a second.
  RawConnection drip("127.0.0.1", port);
  ASSERT_TRUE(drip.send(head));
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (int i = 0; i < 400 && !cut; ++i) {
    if (!drip.send(std::string(10, 'd'))) break;
    cut = drip.closed_by_peer(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cut || !drip.send("d"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

  // 4 KiB every 50 ms, over more than one window: read whole.
  RawConnection steady("127.0.0.1", port);
  ASSERT_TRUE(steady.send(head));
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(steady.send(std::string(4096, 's'))) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto res = steady.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "read 102400");
}

// Near the descriptor limit the longest-idle keep-alive connections make room, and new
// requests are still answered.
TEST_F(WebTest, IdleConnectionsMakeRoomNearTheDescriptorLimit) {
  Router r;
  r.get("/peer", peer_text);
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  ServeLimits limits;
  limits.descriptor_reserve = 4;
  // Client and server ends share this process's descriptors: 20 connections take about 40.
  limits.descriptor_limit = static_cast<std::size_t>(probe) + 40;
  serve(r.into_handler(), limits);

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_unique<RawConnection>("127.0.0.1", port);
    ASSERT_TRUE(c->connected()) << i;
    ASSERT_TRUE(c->send(raw_request("GET", "/peer", {{"Host", "a"}}))) << i;
    ASSERT_TRUE(c->read_response()) << i;
    idle.push_back(std::move(c));
  }
  EXPECT_TRUE(idle.front()->closed_by_peer(std::chrono::seconds(5)));
  RawConnection fresh("127.0.0.1", port);
  ASSERT_TRUE(fresh.send(raw_request("GET", "/peer", {{"Host", "a"}})));
  auto res = fresh.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The newest idle connection is still served.
  ASSERT_TRUE(idle.back()->send(raw_request("GET", "/peer", {{"Host", "a"}})));
  EXPECT_TRUE(idle.back()->read_response());
}

struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> produced{0};
};

boost::asio::awaitable<std::optional<std::string>> next_event(std::shared_ptr<Gate> gate) {
  int n = gate->produced++;
  if (n == 0) co_return "data: first\n\n";
  if (n == 1) {
    // The second piece waits until the client has seen the first: a server that buffered the
    // body would never let the client see it.
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!gate->open) {
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return "data: second\n\n";
  }
  if (n == 2) co_return "";  // skipped
  co_return std::nullopt;
}

boost::asio::awaitable<Response> events(std::shared_ptr<Gate> gate, Request) {
  co_return Response::streaming(200, "text/event-stream", [gate]() { return next_event(gate); });
}

boost::asio::awaitable<std::vector<std::string>> read_stream(std::string url, std::shared_ptr<Gate> gate) {
  http::Client client;
  http::Request req;
  req.url = url;
  auto stream = co_await client.stream(req);
  std::vector<std::string> pieces;
  if (!stream) co_return pieces;
  pieces.push_back(std::string(stream->headers().get("content-type").value_or("")));
  std::string first;
  while (first.size() < std::string("data: first\n\n").size()) {
    auto piece = co_await stream->next();
    if (!piece || !*piece) co_return pieces;
    first += **piece;
  }
  pieces.push_back(first);
  gate->open = true;
  auto rest = co_await stream->read_all();
  pieces.push_back(rest ? *rest : "<error>");
  co_return pieces;
}

TEST_F(WebTest, StreamedBodiesAreChunkedAndArriveAsProduced) {
  auto gate = std::make_shared<Gate>();
  Router r;
  r.get("/events", [gate](Request req) { return events(gate, std::move(req)); });
  serve(r.into_handler());

  auto pieces = rt.block_on(read_stream("http://127.0.0.1:" + std::to_string(port) + "/events", gate));
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "text/event-stream");
  EXPECT_EQ(pieces[1], "data: first\n\n");
  EXPECT_EQ(pieces[2], "data: second\n\n");

  auto gate2 = std::make_shared<Gate>();
  gate2->open = true;
  Router r2;
  r2.get("/events", [gate2](Request req) { return events(gate2, std::move(req)); });
  serve_task->abort();
  rt.block_on(serve_task->join());
  serve(r2.into_handler());
  RawConnection c("127.0.0.1", port);
  ASSERT_TRUE(c.send(raw_request("GET", "/events", {{"Host", "a"}})));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->chunked);
  EXPECT_EQ(res->body, "data: first\n\ndata: second\n\n");
}

// A streamed body whose first piece is at hand shares the head's write; every way a stream can
// start still frames as before.
struct ReadyStream {
  std::vector<std::optional<std::string>> pieces;  // nullopt ends the stream
  bool throw_first = false;
  std::optional<std::uint64_t> length;
  // The end probe says "done" once this many pieces were given; a call after that fails the
  // body, so a complete answer shows that the end went out without one.
  std::optional<std::size_t> done_after;
};

// `next` counts the pieces of one response.
boost::asio::awaitable<std::optional<std::string>> ready_piece(std::shared_ptr<ReadyStream> s,
                                                               std::shared_ptr<std::size_t> next) {
  const std::size_t n = (*next)++;
  if (n == 0 && s->throw_first) throw std::runtime_error("upstream failed");
  if (s->done_after && n >= *s->done_after) throw std::runtime_error("called after its last piece");
  if (n >= s->pieces.size()) co_return std::nullopt;
  co_return s->pieces[n];
}

TEST_F(WebTest, AStreamedBodysFirstPieceAtHandGoesWithTheHead) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> pieces;
    bool throw_first;
    std::optional<std::uint64_t> length;
    bool complete;     // the client reads a whole response
    std::string body;  // as decoded
    std::optional<std::size_t> done_after = {};
  };
  const std::vector<Case> cases = {
      {"pieces", {"data: a\n\n", "data: b\n\n"}, false, {}, true, "data: a\n\ndata: b\n\n"},
      {"an empty first piece", {"", "x"}, false, {}, true, "x"},
      {"ends at once", {}, false, {}, true, ""},
      {"known length", {"hello"}, false, 5, true, "hello"},
      {"known length not reached", {"hel"}, false, 5, false, ""},
      {"the first piece fails", {"never"}, true, {}, false, ""},
      // The end goes out with the last piece, in the head's write or a later one.
      {"done with the first piece", {"data: a\n\n"}, false, {}, true, "data: a\n\n", 1},
      {"done with a later piece", {"a", "b", "c"}, false, {}, true, "abc", 3},
      {"done with an empty last piece", {"a", "b", ""}, false, {}, true, "ab", 3},
      {"done, known length", {"hel", "lo"}, false, 5, true, "hello", 2},
      {"done after one more call", {"a", "b"}, false, {}, true, "ab", 3},
  };
  auto current = std::make_shared<std::shared_ptr<ReadyStream>>();
  Router r;
  r.get("/ready", [current](Request) -> boost::asio::awaitable<Response> {
    std::shared_ptr<ReadyStream> s = *current;
    auto next = std::make_shared<std::size_t>(0);
    Response res = Response::streaming(200, "text/event-stream", [s, next]() { return ready_piece(s, next); });
    res.extras().stream_length = s->length;
    res.extras().stream_ready = [] { return true; };
    if (s->done_after) res.extras().stream_done = [s, next] { return *next >= *s->done_after; };
    co_return res;
  });
  serve(r.into_handler());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<ReadyStream>();
    s->pieces = c.pieces;
    s->throw_first = c.throw_first;
    s->length = c.length;
    s->done_after = c.done_after;
    *current = s;
    RawConnection conn("127.0.0.1", port);
    ASSERT_TRUE(conn.send(raw_request("GET", "/ready", {{"Host", "a"}})));
    if (!c.complete) {
      // The head went out, then the connection ends short of a whole body.
      EXPECT_EQ(conn.read_line(), "HTTP/1.1 200 OK");
      EXPECT_FALSE(conn.read_response());
      EXPECT_TRUE(conn.closed_by_peer());
      continue;
    }
    auto res = conn.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->chunked, !c.length.has_value());
    EXPECT_EQ(res->body, c.body);
    // The connection carries the next request.
    ASSERT_TRUE(conn.send(raw_request("GET", "/ready", {{"Host", "a"}})));
    auto again = conn.read_response();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, c.body);
  }
}

// Without the first piece at hand the head does not wait for it.
TEST_F(WebTest, AStreamedBodysHeadDoesNotWaitForAPieceNotAtHand) {
  auto gate = std::make_shared<Gate>();
  Router r;
  r.get("/late", [gate](Request) -> boost::asio::awaitable<Response> {
    Response res = Response::streaming(200, "text/event-stream", [gate]() -> boost::asio::awaitable<std::optional<std::string>> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!gate->open) {
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
      if (gate->produced++ == 0) co_return "data: late\n\n";
      co_return std::nullopt;
    });
    res.extras().stream_ready = [] { return false; };
    co_return res;
  });
  serve(r.into_handler());
  RawConnection conn("127.0.0.1", port);
  ASSERT_TRUE(conn.send(raw_request("GET", "/late", {{"Host", "a"}})));
  EXPECT_EQ(conn.read_line(), "HTTP/1.1 200 OK");
  gate->open = true;
  bool late = false;
  for (int i = 0; i < 20 && !late; ++i) {
    std::optional<std::string> line = conn.read_line();
    if (!line) break;
    late = line->find("data: late") != std::string::npos;
  }
  EXPECT_TRUE(late);
}

boost::asio::awaitable<void> echo(WebSocket ws) {
  while (auto m = co_await ws.receive()) {
    if (!co_await ws.send_text("echo: " + m->data)) break;
  }
}

boost::asio::awaitable<Response> ws_route(Request req) {
  if (auto refused = websocket_rejection(req)) co_return *refused;
  co_return websocket_upgrade([](WebSocket ws) { return echo(std::move(ws)); });
}

TEST_F(WebTest, WebSocketUpgradeHandsTheConnectionToTheRoute) {
  Router r;
  r.get("/ws", ws_route);
  r.route_layer(tagging("on-101"));
  serve(r.into_handler());

  RawConnection c("127.0.0.1", port);
  ASSERT_TRUE(c.send(lumivane::testing::websocket_request("/ws")));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 101);
  EXPECT_EQ(res->header("sec-websocket-accept"), lumivane::testing::expected_websocket_accept());
  EXPECT_EQ(res->header("x-layer"), "on-101");

  for (const char* text : {"hello", "second message"}) {
    ASSERT_TRUE(c.send_frame(1, text));
    auto frame = c.read_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 1);
    EXPECT_EQ(frame->payload, std::string("echo: ") + text);
  }
  ASSERT_TRUE(c.send_frame(8, std::string("\x03\xe8", 2)));
  auto frame = c.read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 8);
  EXPECT_TRUE(c.closed_by_peer());

  // A plain GET to the route is refused by the route itself.
  RawConnection plain("127.0.0.1", port);
  ASSERT_TRUE(plain.send(raw_request("GET", "/ws", {{"Host", "a"}})));
  res = plain.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

// A close from the client while a long message is still on its way out: the close's answer
// waits behind it, and the connection ends once both are written.
TEST_F(WebTest, AClosingHandshakeWaitsForTheMessageStillGoingOut) {
  const std::string big(32 * 1024 * 1024, 'x');
  Router r;
  r.get("/ws", [&big](Request req) -> boost::asio::awaitable<Response> {
    if (auto refused = websocket_rejection(req)) co_return *refused;
    co_return websocket_upgrade([&big](WebSocket ws) -> boost::asio::awaitable<void> {
      // Queued, not waited for: the connection goes on reading, as the live channel does.
      while (auto m = co_await ws.receive())
        if (!ws.queue_frame(text_frame(big))) break;
    });
  });
  serve(r.into_handler());

  RawConnection c("127.0.0.1", port);
  ASSERT_TRUE(c.send(lumivane::testing::websocket_request("/ws")));
  ASSERT_TRUE(c.read_response());
  ASSERT_TRUE(c.send_frame(1, "send the long one"));
  // Unread, the message fills the connection's buffers before the close goes out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(c.send_frame(8, std::string("\x03\xe8", 2)));
  auto message = c.read_frame(std::chrono::seconds(60));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->opcode, 1);
  EXPECT_EQ(message->payload.size(), big.size());
  auto close = c.read_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_TRUE(c.closed_by_peer());
}

// In a process of its own (so that its ends take none of the server's descriptors): asks for
// WebSocket upgrades until `refusals` were refused, and writes the statuses to `out`, then
// "echo" when the first WebSocket still answers; holds them all until `hold` has a byte.
[[noreturn]] void upgrade_until_refused(std::uint16_t port, int refusals, int out, int hold) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  std::vector<std::unique_ptr<RawConnection>> sockets;
  std::string report;
  for (int i = 0; i < 300 && refusals > 0; ++i) {
    auto c = std::make_unique<RawConnection>("127.0.0.1", port);
    int status = 0;
    if (c->connected() && c->send(lumivane::testing::websocket_request("/ws")))
      if (auto res = c->read_response()) status = res->status;
    report += std::to_string(status) + " ";
    if (status == 101)
      sockets.push_back(std::move(c));
    else
      --refusals;
  }
  if (!sockets.empty() && sockets.front()->send_frame(1, "still here"))
    if (auto frame = sockets.front()->read_frame(); frame && frame->payload == "echo: still here") report += "echo";
  const bool written = ::write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size());
  ::close(out);
  char b = 0;
  const bool released = ::read(hold, &b, 1) == 1;
  ::_exit(written && released ? 0 : 1);
}

// The budget counts the descriptors open when serving began, also those above a gap: a
// connection that closes later leaves a gap of its own, which must not look like room.
TEST(DescriptorBudget, CountsDescriptorsOpenAboveAGap) {
  int probe[2];
  ASSERT_EQ(::pipe2(probe, O_CLOEXEC), 0);
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(::fcntl(probe[0], F_DUPFD_CLOEXEC, 0));
  // A gap of four below four held descriptors.
  for (int i = 0; i < 4; ++i) ::close(held[static_cast<std::size_t>(i)]);
  const std::size_t lowest = static_cast<std::size_t>(lumivane::testing::lowest_free_descriptor());
  const std::size_t open = transport::DescriptorBudget::open_descriptors();
  ASSERT_GE(open, lowest + 4);  // the four held above the gap
  // Room for two connections beside what is open, over a reserve of 3.
  transport::DescriptorBudget budget(open + 2 + 3, 3, probe[0], {});
  EXPECT_TRUE(budget.admits());
  budget.connection_opened();  // accepted into the gap: the lowest free number stays below
  budget.connection_opened();
  EXPECT_FALSE(budget.admits());
  budget.connection_closed();
  EXPECT_TRUE(budget.admits());
  for (std::size_t i = 4; i < held.size(); ++i) ::close(held[i]);
  ::close(probe[0]);
  ::close(probe[1]);
}

// WebSockets hold their descriptors as long as their clients like: upgrades that would eat into
// the descriptor reserve are refused, also once refused connections have left gaps among the
// descriptors, and new requests are still answered at the limit.
TEST_F(WebTest, WebSocketsLeaveDescriptorsForNewRequests) {
  Router r;
  r.get("/ws", ws_route).get("/peer", peer_text);
  ServeLimits limits;
  limits.descriptor_reserve = 16;
  lumivane::testing::ScopedDescriptorLimit fd_limit(
      static_cast<std::size_t>(lumivane::testing::lowest_free_descriptor()) + 100);
  ASSERT_TRUE(fd_limit.ok());
  int report[2], hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  serve(r.into_handler(), limits);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    upgrade_until_refused(port, 11, report[1], hold[0]);
  }
  ::close(report[1]);
  ::close(hold[0]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);

  std::vector<int> statuses;
  std::istringstream words(text);
  for (std::string w; words >> w && w != "echo";) statuses.push_back(std::stoi(w));
  const auto first_refusal = std::find_if(statuses.begin(), statuses.end(), [](int s) { return s != 101; });
  ASSERT_NE(first_refusal, statuses.end()) << text;
  EXPECT_GT(first_refusal - statuses.begin(), 10) << text;
  // Refusals make no room: at most one more fits after the first (which a descriptor other than
  // a connection may have caused).
  EXPECT_LE(std::count(first_refusal, statuses.end(), 101), 1) << text;
  EXPECT_EQ(std::count(first_refusal, statuses.end(), 503), 11) << text;
  EXPECT_NE(text.find("echo"), std::string::npos) << text;

  for (int i = 0; i < 3; ++i) {
    RawConnection fresh("127.0.0.1", port);
    ASSERT_TRUE(fresh.connected());
    ASSERT_TRUE(fresh.send(raw_request("GET", "/peer", {{"Host", "a"}})));
    auto res = fresh.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(::write(hold[1], "x", 1), 1);
  ::close(hold[1]);
  int wstatus = 0;
  EXPECT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

TEST_F(WebTest, AbortingTheServeTaskEndsOpenConnections) {
  Router r;
  r.get("/ws", ws_route).get("/peer", peer_text);
  serve(r.into_handler());
  RawConnection idle("127.0.0.1", port);
  ASSERT_TRUE(idle.send(raw_request("GET", "/peer", {{"Host", "a"}})));
  ASSERT_TRUE(idle.read_response());
  RawConnection ws("127.0.0.1", port);
  ASSERT_TRUE(ws.send(lumivane::testing::websocket_request("/ws")));
  ASSERT_TRUE(ws.read_response());

  serve_task->abort();
  rt.block_on(serve_task->join());
  serve_task.reset();
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(ws.closed_by_peer());
  RawConnection after("127.0.0.1", port);
  EXPECT_FALSE(after.connected());
}

// ---- streamed bodies written from another loop -------------------------------------------

// A streamed answer produced on a relay loop: three pieces, or the first and then a wait that
// only an abort ends.
struct RelayProbe {
  asio::any_io_executor loop;
  bool hang = false;
  std::atomic<int> produced{0};
  std::atomic<bool> off_loop{false};  // a piece was asked for on another thread
};

boost::asio::awaitable<std::optional<std::string>> relay_piece(std::shared_ptr<RelayProbe> probe) {
  const auto* loop = probe->loop.target<asio::io_context::executor_type>();
  if (loop == nullptr || !loop->running_in_this_thread()) probe->off_loop = true;
  const int n = probe->produced++;
  if (probe->hang && n == 1) {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
  }
  if (n >= 3) co_return std::nullopt;
  co_return "piece " + std::to_string(n) + "\n";
}

boost::asio::awaitable<Response> relayed(std::shared_ptr<RelayProbe> probe, Request) {
  Response res = Response::streaming(200, "text/plain", [probe]() { return relay_piece(probe); });
  res.extras().stream_executor = probe->loop;
  co_return res;
}

boost::asio::awaitable<void> serve_ignoring(int fd, Handler h) { co_await web::serve(fd, std::move(h)); }

TEST(RelayLoopWrites, TheAnswerIsWrittenFromItsLoopAndTheConnectionComesBack) {
  runtime::Runtime rt(1);
  rt.start();
  auto probe = std::make_shared<RelayProbe>();
  probe->loop = rt.relay_executor();
  Router r;
  r.get("/relay", [probe](Request req) { return relayed(probe, std::move(req)); }).get("/peer", peer_text);
  auto listener = web::bind_and_hold("127.0.0.1", {0});
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port();
  runtime::TaskHandle serving = runtime::spawn(rt.executor(), serve_ignoring(listener->release(), r.into_handler()));

  // Keep-alive: the socket comes back after the answer and carries the next requests, streamed
  // or not.
  RawConnection c("127.0.0.1", port);
  for (int round = 0; round < 2; ++round) {
    probe->produced = 0;
    ASSERT_TRUE(c.send(raw_request("GET", "/relay", {{"Host", "a"}})));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->chunked);
    EXPECT_EQ(res->body, "piece 0\npiece 1\npiece 2\n");
    ASSERT_TRUE(c.send(raw_request("GET", "/peer", {{"Host", "a"}})));
    res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "127.0.0.1:" + std::to_string(c.local_port()) + " GET /peer");
  }
  EXPECT_FALSE(probe->off_loop);
  // Connection: close still ends the connection after the answer.
  ASSERT_TRUE(c.send(raw_request("GET", "/relay", {{"Host", "a"}, {"Connection", "close"}})));
  auto last = c.read_response();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());

  // Ending the server ends an answer that is still being written on the relay loop.
  probe->produced = 0;
  probe->hang = true;
  RawConnection held("127.0.0.1", port);
  ASSERT_TRUE(held.send(raw_request("GET", "/relay", {{"Host", "a"}})));
  EXPECT_TRUE(held.read_line());  // the status line: the answer has started
  serving.abort();
  rt.block_on(serving.join());
  EXPECT_TRUE(held.closed_by_peer());
  rt.stop();
}

}  // namespace
}  // namespace lumivane::web

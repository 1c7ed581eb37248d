// The server as api::start builds it, over real sockets on loopback.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <curl/curl.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "api/auth.hpp"
#include "harness/server_fixture.hpp"
#include "http/client.hpp"
#include "support/log.hpp"

namespace lumivane::api::testing {
namespace {

using lumivane::testing::raw_request;

// Starts the server through the ServerTest fixture and sends it raw requests, or curl requests
// where the client's own behaviour matters. Settings, files and environment variables are prepared
// before start_server, which fills in port; later requests and expected texts are built from that
// port. Tests that expect a failed start call api::start themselves with empty routers and read
// the error text. Port selection and the browser-facing layers are also tested directly, without a
// server.
constexpr std::string_view kJson = "application/json";

TEST_F(ServerTest, HealthAnswersTheTwoMemberObject) {
  start_server();
  auto r = get("/api/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"app":"lumivane","ok":true})");
  EXPECT_EQ(r->header("content-type"), std::string(kJson));
}

// The cases separate three refusals: 415 for the content type, 422 for JSON that lacks a field,
// and 400 for text that is not JSON.
TEST_F(ServerTest, LoadBodyRejections) {
  start_server();
  HeaderList plain = {{"Host", "127.0.0.1"}, {"Content-Type", "text/plain"}};
  // The body is valid here, so the content type alone causes the refusal.
  auto r = request("POST", "/api/models/load", plain, R"({"provider":"ollama","model":"m"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
  EXPECT_EQ(r->body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");

  HeaderList json = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
  r = request("POST", "/api/models/load", json, "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(r->body,
            "Failed to deserialize the JSON body into the target type: missing field `provider` at line 1 column 2");

  r = request("POST", "/api/models/load", json, "{\"provider\":");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // rfind with position 0 tests for a prefix; whatever detail follows it is not pinned down.
  EXPECT_EQ(r->body.rfind("Failed to parse the request body as JSON", 0), 0u) << r->body;

  r = request("PUT", "/api/models/load", json, "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("allow"), "POST");
  EXPECT_EQ(r->body, "");
}

// The client is a local of the coroutine, so it lives in the coroutine frame until the awaited
// transfer has finished. The request is taken by value for the same reason.
boost::asio::awaitable<http::Result<http::Response>> send_with_curl(http::Request req) {
  http::Client client;
  co_return co_await client.send(std::move(req));
}

TEST_F(ServerTest, BodyOverTheLimitIsRefusedWith413) {
  start_server();
  // 3 MiB is well over the 2 MiB limit. The content is only spaces, so a 413 shows that the size
  // was judged before the JSON.
  const std::string big(3 * 1024 * 1024, ' ');

  // curl asks for "100 Continue" first and gets the refusal without sending the body.
  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/models/load";
  req.headers.set("Content-Type", "application/json");
  req.body = big;
  auto res = rt.block_on(send_with_curl(req));
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "Failed to buffer the request body: length limit exceeded");

  // A client that sends the whole body at once still reads the answer (the server drains
  // before it closes, so the connection is not reset under the answer).
  RawConnection c("127.0.0.1", port);
  ASSERT_TRUE(c.send(
      raw_request("POST", "/api/models/load", {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}}, big)));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
  // The server ends the connection after this refusal, so a client must open a new one for its
  // next request.
  EXPECT_EQ(r->header("connection"), "close");

  // Chunked, with no length announced: refused once 2 MiB have arrived.
  RawConnection chunked("127.0.0.1", port);
  std::string head =
      raw_request("POST", "/api/models/load",
                  {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}});
  ASSERT_TRUE(chunked.send(head));
  std::string piece(64 * 1024, ' ');
  char size_line[32];
  // A chunk starts with its size in hexadecimal: 65536 bytes give "10000" and a line end.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  // 48 chunks of 64 KiB make 3 MiB, and the 33rd passes the 2 MiB limit. A failed send only ends
  // the loop, because the server may already have refused; the response read next decides the
  // test.
  for (int i = 0; i < 48; ++i)
    if (!chunked.send(std::string(size_line) + piece + "\r\n")) break;
  r = chunked.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");

  // A body of exactly the limit is read (and then judged as JSON), over both framings.
  std::string exact = R"({"provider":"nope","model":"m"})";
  // Padding with spaces reaches the exact limit and keeps the JSON valid, since whitespace may
  // follow the value. The 502 below then proves that the body was read, parsed and handed to the
  // handler.
  exact.resize(web::kDefaultBodyLimit, ' ');
  RawConnection whole("127.0.0.1", port);
  ASSERT_TRUE(whole.send(
      raw_request("POST", "/api/models/load", {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}}, exact)));
  r = whole.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "Unknown provider: nope");
  RawConnection pieces("127.0.0.1", port);
  // The head of the refused chunked request is used again, so only the amount of data differs.
  ASSERT_TRUE(pieces.send(head));
  // 2 MiB divides into 32 chunks of 64 KiB. Here every send must succeed, unlike in the loop that
  // goes over the limit.
  for (std::size_t at = 0; at < exact.size(); at += piece.size()) {
    const std::string part = exact.substr(at, piece.size());
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
    ASSERT_TRUE(pieces.send(std::string(size_line) + part + "\r\n"));
  }
  // The chunk of size zero ends the body; without it the server would go on waiting for data.
  ASSERT_TRUE(pieces.send("0\r\n\r\n"));
  r = pieces.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
}

TEST_F(ServerTest, StaticFilesAndTheirFallback) {
  start_server();
  auto r = get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kIndexHtml);
  EXPECT_EQ(r->header("content-type"), "text/html");

  r = get("/_app/app.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "text/javascript");
  EXPECT_EQ(r->body, "console.log(1)");

  r = get("/docs");  // a directory: its index.html
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<p>docs</p>");

  // An unknown API path, and a known one with a slash added, miss in the same way as a page that
  // does not exist.
  for (const char* miss : {"/models", "/api/nothing", "/api/health/"}) {
    r = get(miss);
    ASSERT_TRUE(r) << miss;
    EXPECT_EQ(r->status, 404) << miss;
    EXPECT_EQ(r->body, kFallbackHtml) << miss;
    EXPECT_EQ(r->header("content-type"), "text/html") << miss;
  }

  r = request("HEAD", "/", {{"Host", "127.0.0.1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A HEAD answer announces the length that the GET body would have.
  EXPECT_EQ(r->header("content-length"), std::to_string(std::string(kIndexHtml).size()));

  // The method is refused with 405 although no file exists at this path; a GET of it would give
  // 404.
  r = request("POST", "/models", {{"Host", "127.0.0.1"}}, "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("allow"), "GET, HEAD");
}

TEST_F(ServerTest, TraversalAttemptsGetTheFallback) {
  // Both links lie inside the static directory but lead out of it, so checking the requested name
  // alone would let them through. They are made before the start.
  fs::create_directory_symlink(tmp.path(), dir / "escape");
  fs::create_symlink(tmp.path() / "secret.txt", dir / "secret-link.txt");
  start_server();
  // The targets mix plain and encoded dot segments, encoded slashes, a doubled slash, encoded zero
  // bytes and the two links. Each must look like an ordinary miss, with the same status and page.
  for (const char* target : {"/../secret.txt", "/../x", "/%2e%2e/%2e%2e/etc/passwd", "/..%2fetc/passwd", "//etc/passwd",
                             "/%00", "/index.html%00", "/%2e%2e%2fsecret.txt", "/docs/../../secret.txt",
                             "/escape/secret.txt", "/secret-link.txt", "/%2fetc%2fpasswd"}) {
    auto r = get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_EQ(r->body, kFallbackHtml) << target;
  }
}

TEST_F(ServerTest, TrayMenuPageOnlyWhenItExistedAtStart) {
  start_server();
  auto r = get("/tray-menu");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kTrayHtml);
  // Outside the gate: a foreign Host does not matter.
  r = get("/tray-menu", {{"Host", "evil.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  stop_server();

  // The second start finds no tray page, so the path falls through to the static files and their
  // fallback.
  fs::remove(dir / "tray-menu.html");
  start_server();
  r = get("/tray-menu");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, kFallbackHtml);
}

TEST_F(ServerTest, NoDashboardFilesGiveBare404s) {
  // 200.html is the fallback page. Without it a miss is still a 404, but with an empty body.
  fs::remove(dir / "200.html");
  start_server();
  auto r = get("/models");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "");
}

TEST_F(ServerTest, CorsWithLanServingOff) {
  start_server();
  // Outside /api/ any local origin is echoed, whatever its port.
  auto r = get("/models", {{"Host", "127.0.0.1"}, {"Origin", "http://localhost:5173"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("access-control-allow-origin"), "http://localhost:5173");
  // Vary tells caches that the answer depends on the origin, so that one page's grant is not
  // replayed to another.
  EXPECT_EQ(r->header("vary"), "origin, access-control-request-method, access-control-request-headers");

  // A LAN origin is not echoed, but the request is still served.
  r = get("/api/health", {{"Host", "127.0.0.1"}, {"Origin", "http://192.168.1.20:8787"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // CORS does not stop the request at the server; without this header the browser keeps the answer
  // from the page.
  EXPECT_FALSE(r->header("access-control-allow-origin"));

  // Preflight: answered by the layer itself, never by the gate or the static files; under
  // /api/ only our own pages are granted.
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  // The foreign Host would fail at the gate, so the 200 shows that the layer answered first.
  r = request("OPTIONS", "/api/settings",
              {{"Host", "evil.example"}, {"Origin", own}, {"Access-Control-Request-Method", "PUT"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->header("access-control-allow-methods"), "*");
  EXPECT_EQ(r->header("access-control-allow-headers"), "*");
  EXPECT_EQ(r->header("access-control-allow-origin"), own);
  EXPECT_TRUE(r->header("vary"));
  r = request(
      "OPTIONS", "/api/settings",
      {{"Host", "127.0.0.1"}, {"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "PUT"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The preflight still answers 200. The missing header is what makes the browser refuse the real
  // request.
  EXPECT_FALSE(r->header("access-control-allow-origin"));

  // Static files carry the headers too.
  r = get("/models", {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1:8787"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("access-control-allow-origin"), "http://127.0.0.1:8787");
}

TEST_F(ServerTest, CorsWithLanServingOnAllowsAnyOriginOutsideTheManagementApi) {
  // Must be set before start_server, because the state is built from the settings at the start.
  settings.serve_on_lan = true;
  start_server();
  auto r = get("/models", {{"Host", "127.0.0.1"}, {"Origin", "http://192.168.1.20:3000"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("access-control-allow-origin"), "*");
  // Without an Origin header there is no page to grant anything to, so even "*" is left out.
  r = get("/api/health", {{"Host", "127.0.0.1"}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->header("access-control-allow-origin"));
  // Under /api/ a foreign page gets no grant, not even "*".
  for (const char* target : {"/api/health", "/api/status"}) {
    r = get(target, {{"Host", "127.0.0.1"}, {"Origin", "http://192.168.1.20:3000"}});
    ASSERT_TRUE(r) << target;
    EXPECT_FALSE(r->header("access-control-allow-origin")) << target;
  }
}

TEST_F(ServerTest, LoopbackRequestsFromForeignPagesNeedTheToken) {
  start_server();
  struct Case {
    HeaderList headers;
    int status;
  };
  // The port in Host is not compared: 8787 passes whatever port the server got. The local Origin
  // in the third case does carry the real port. A correct token outweighs both a foreign Host and
  // a foreign Origin.
  const Case cases[] = {
      {{{"Host", "127.0.0.1:8787"}}, 200},
      {{{"Host", "localhost"}}, 200},
      {{{"Host", "lumivane.localhost:8787"}, {"Origin", "http://lumivane.localhost:" + std::to_string(port)}}, 200},
      {{{"Host", "[::1]:8787"}}, 200},
      {{{"Host", "evil.example"}}, 401},
      {{}, 400},  // an HTTP/1.1 request must name its host
      {{{"Host", "127.0.0.1"}, {"Origin", "https://evil.example"}}, 401},
      {{{"Host", "127.0.0.1"}, {"Origin", "null"}}, 401},
      {{{"Host", "evil.example"}, {"Authorization", std::string("Bearer ") + kToken}}, 200},
      {{{"Host", "127.0.0.1"}, {"Origin", "https://evil.example"}, {"Authorization", std::string("Bearer ") + kToken}},
       200},
  };
  for (const auto& c : cases) {
    // request is used with the case's own headers, so the empty list really sends no Host.
    auto r = request("GET", "/api/status", c.headers);
    ASSERT_TRUE(r);
    // The empty header list has no first element to print, hence the guard.
    EXPECT_EQ(r->status, c.status) << (c.headers.empty() ? "(none)" : c.headers[0].second);
    if (c.status == 401) {
      EXPECT_EQ(r->body, "");
      // A browser may open its own password prompt when this header comes with a 401.
      EXPECT_FALSE(r->header("www-authenticate"));
    }
  }
  // Pages on names that merely begin like a local origin read nothing and get no CORS grant.
  for (const char* origin : {"http://127.0.0.1.evil.com", "http://127.0.0.1x.evil.com", "http://127.0.0.1%2eevil.com",
                             "http://127.0.0.1:80.evil.com", "http://localhost@evil.com"}) {
    auto r = get("/api/settings", {{"Host", "127.0.0.1:8787"}, {"Origin", origin}});
    ASSERT_TRUE(r) << origin;
    EXPECT_EQ(r->status, 401) << origin;
    EXPECT_FALSE(r->header("access-control-allow-origin")) << origin;
  }
  // The health path is open whatever the request says.
  auto r = get("/api/health", {{"Host", "evil.example"}, {"Origin", "https://evil.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The gate runs before the method check of a gated route.
  r = request("PUT", "/api/models/load", {{"Host", "evil.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(ServerTest, PeersOnTheNetworkNeedTheToken) {
  auto lan_ip = lumivane::testing::non_loopback_ipv4();
  if (!lan_ip) GTEST_SKIP() << "no network interface besides loopback";
  settings.serve_on_lan = true;
  start_server();
  // Connects to the machine's network address instead of loopback, so the server treats the
  // connection as coming from a peer on the network. Each call opens a new connection.
  auto from_lan = [&](std::string_view method, std::string_view target, HeaderList headers) {
    RawConnection c(*lan_ip, port, *lan_ip);
    EXPECT_TRUE(c.connected());
    c.send(raw_request(method, target, headers));
    return c.read_response();
  };
  // A local Host does not help: the peer's address decides here, so the token is still required.
  auto r = from_lan("GET", "/api/status", {{"Host", "localhost"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "");
  r = from_lan("GET", "/api/status", {{"Host", *lan_ip}, {"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The scheme word is compared with its case, so "bearer" with the right token is refused.
  r = from_lan("GET", "/api/status", {{"Host", *lan_ip}, {"Authorization", std::string("bearer ") + kToken}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = from_lan("GET", "/api/health", {{"Host", *lan_ip}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // OPTIONS is answered without a token, even when it carries no Origin.
  r = from_lan("OPTIONS", "/api/settings", {{"Host", *lan_ip}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Outside /api/ the gate does not apply: the peer gets the ordinary 404 page and not a 401.
  r = from_lan("GET", "/models", {{"Host", *lan_ip}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, kFallbackHtml);
}

TEST_F(ServerTest, StartLogsAndStoresThePort) {
  support::LogCapture logs("info");
  std::vector<std::string> stages;
  bool poller_started = false;
  api::StartHooks hooks;
  hooks.report_stage = [&](std::string_view s) { stages.emplace_back(s); };
  hooks.start_poller = [&](const state::SharedState&) { poller_started = true; };
  start_server(std::move(hooks));
  EXPECT_NE(port, 0);
  // The state holds the port that was really bound, which can differ from the configured one after
  // a scan.
  EXPECT_EQ(state->configured_port.load(), port);
  EXPECT_TRUE(poller_started);
  // With TLS off there is no "tls" stage before the binding.
  EXPECT_EQ(stages, std::vector<std::string>{"binding"});
  auto records = logs.records();
  // Stops the test before records[0] is read from an empty list.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].message, "serving frontend static assets");
  EXPECT_EQ(records[0].field("path"), dir.string());
  EXPECT_TRUE(logs.contains(support::LogLevel::Info,
                            "Lumivane server listening on http://lumivane.localhost:" + std::to_string(port)));
  auto r = get("/api/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Without a TLS listener in this build, the stage keeps its place but the log tells the
// truth: plain HTTP, with a warning.
std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET over HTTPS that trusts only the certificate file `ca`, reaching `host` at loopback.
std::pair<long, std::string> https_get(const std::string& host, std::uint16_t port, const fs::path& ca,
                                       const std::string& target) {
  std::string body;
  long status = 0;
  CURL* curl = curl_easy_init();
  std::string url = "https://" + host + ":" + std::to_string(port) + target;
  // The entry has the form host:port:address. It bypasses name lookup, while the certificate is
  // still checked against the host in the URL.
  std::string resolve = host + ":" + std::to_string(port) + ":127.0.0.1";
  curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolves);
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // curl_easy_setopt takes variable arguments and reads a long here, so the L suffix is needed.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // The list must outlive the transfer that uses it, so it is freed last.
  curl_slist_free_all(resolves);
  return {status, body};
}

TEST_F(ServerTest, TlsServesHttpsWithTheCertificateOfItsNames) {
  // Sends the certificate files into the temporary directory, so the test neither uses nor changes
  // those of the person running it.
  ScopedEnv config_home("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  support::LogCapture logs("info");
  settings.tls_enabled = true;
  settings.public_hostname = "panel.example";
  std::vector<std::string> stages;
  api::StartHooks hooks;
  hooks.report_stage = [&](std::string_view s) { stages.emplace_back(s); };
  start_server(std::move(hooks));
  // The certificate is prepared before a port is bound.
  EXPECT_EQ(stages, (std::vector<std::string>{"tls", "binding"}));
  EXPECT_TRUE(logs.contains(support::LogLevel::Info,
                            "Lumivane server listening on https://panel.example:" + std::to_string(port)));

  const fs::path cert = tmp.path() / "config" / "lumivane" / "certs" / "cert.pem";
  ASSERT_TRUE(fs::exists(cert));
  // The certificate covers localhost as well as the configured public name.
  for (const char* host : {"localhost", "panel.example"}) {
    auto [status, body] = https_get(host, port, cert, "/api/health");
    EXPECT_EQ(status, 200) << host;
    EXPECT_EQ(body, R"({"app":"lumivane","ok":true})") << host;
  }
  // A name the certificate was not made for is refused by the client's check.
  EXPECT_EQ(https_get("other.example", port, cert, "/api/health").first, 0);
  // Plain HTTP on the TLS port gets no answer.
  auto plain = get("/api/health");
  // Either outcome will do: no readable response, or one that is not a success.
  EXPECT_TRUE(!plain || plain->status != 200);
}

TEST_F(ServerTest, TlsCertificateFailureFailsTheStart) {
  ScopedEnv config_home("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  settings.tls_enabled = true;
  settings.public_hostname = "pänel.example";  // not an ASCII name: no certificate is made
  support::LogCapture logs("info");
  state = state::AppState::create(settings);
  api::StartHooks hooks;
  hooks.static_dir = dir;
  // api::start is called directly so that its error can be read. Empty routers are enough, because
  // the start fails before any request is served.
  auto r = rt.block_on(api::start(state, web::Router{}, web::Router{}, hooks));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error.rfind("generate tls cert: ", 0), 0u) << r.error;
  // A failed generation must not leave a certificate file behind.
  EXPECT_FALSE(fs::exists(tmp.path() / "config" / "lumivane" / "certs" / "cert.pem"));
}

TEST_F(ServerTest, PortVariableIsTriedFirstThenScanned) {
  // A free port for the variable: the server binds it. Another process may take the port
  // between the pick and the start (the server then rightly scans on): pick again.
  for (int attempt = 0;; ++attempt) {
    const std::uint16_t wanted = lumivane::testing::free_port();
    {
      // The spaces, the plus sign and the tab also check that the value is trimmed and that a sign
      // is accepted. The variable is set only while the server starts.
      ScopedEnv env("LUMIVANE_SERVER_PORT", "  +" + std::to_string(wanted) + "\t");
      start_server();
    }
    const std::uint16_t got = port;
    stop_server();
    if (got == wanted) break;
    ASSERT_LT(attempt, 4) << "wanted " << wanted << ", got " << got;
  }

  // The variable names a busy port: one WARN, then the scan from that port.
  auto busy = api::bind_and_hold("127.0.0.1", {0});
  ASSERT_TRUE(busy);
  support::LogCapture logs("info");
  ScopedEnv env("LUMIVANE_SERVER_PORT", std::to_string(busy->port()));
  start_server();
  EXPECT_NE(port, busy->port());
  EXPECT_GT(port, busy->port());
  // The scan covers the named port and the 50 after it, so the result lies within that distance.
  EXPECT_LE(port, busy->port() + 50);
  EXPECT_TRUE(logs.contains(support::LogLevel::Warn, "LUMIVANE_SERVER_PORT=" + std::to_string(busy->port()) +
                                                         " is in use; scanning fallback ports"));
}

TEST_F(ServerTest, RefusedPortVariableFailsTheStart) {
  // An empty or blank variable is an error, not the same as an absent one. The last value consists
  // of digits outside ASCII, which are refused too.
  for (const char* value : {"", "  ", "-1", "9000x", "70000", "+", "0x10", "١٢"}) {
    support::LogCapture logs("info");
    ScopedEnv env("LUMIVANE_SERVER_PORT", value);
    state = state::AppState::create(settings);
    api::StartHooks hooks;
    hooks.static_dir = dir;
    auto r = rt.block_on(api::start(state, web::Router{}, web::Router{}, hooks));
    ASSERT_FALSE(r) << value;
    std::string expected = std::string("LUMIVANE_SERVER_PORT=\"") + value + "\" is not a valid u16 port number";
    // The failure is both returned to the caller and logged, with the value quoted exactly as it
    // was set.
    EXPECT_EQ(r.error, expected);
    EXPECT_TRUE(logs.contains(support::LogLevel::Error, expected)) << value;
  }
}

TEST_F(ServerTest, NoFreeCandidateFailsTheStartWithTheList) {
  // Hold a run of ports, then start with the preferred port at its beginning and the
  // fallback inside the run too.
  std::vector<api::BoundListener> held;
  std::uint16_t base = 0;
  // The candidates run from base to base + 50, which is 51 ports. If one of them cannot be bound,
  // the run is dropped and a new base is picked, up to 20 times.
  for (int attempt = 0; attempt < 20 && held.size() < 51; ++attempt) {
    held.clear();
    base = lumivane::testing::free_port();
    for (unsigned p = base; p <= base + 50u; ++p) {
      auto l = api::bind_and_hold("127.0.0.1", {static_cast<std::uint16_t>(p)});
      if (!l) break;
      held.push_back(std::move(*l));
    }
  }
  ASSERT_EQ(held.size(), 51u);
  settings.server_port = base;
  // base + 3 already lies in the scanned range, so the fallback adds no entry and the expected
  // list keeps 51 ports.
  settings.public_port = static_cast<std::uint16_t>(base + 3);
  state = state::AppState::create(settings);
  api::StartHooks hooks;
  hooks.static_dir = dir;
  auto r = rt.block_on(api::start(state, web::Router{}, web::Router{}, hooks));
  ASSERT_FALSE(r);
  std::string list = "[";
  // The comma goes before every port except the first.
  for (unsigned p = base; p <= base + 50u; ++p) list += (p == base ? "" : ", ") + std::to_string(p);
  list += "]";
  EXPECT_EQ(r.error, "failed to bind server: no free port in candidates " + list);
  // After a failed start the value is still the configured port, since nothing was bound.
  EXPECT_EQ(state->configured_port.load(), base);
}

TEST_F(ServerTest, PortVariableThatIsNotUnicodeCountsAsAbsent) {
  // The byte 0xFF makes the value invalid UTF-8. The literal is split because the 9 would
  // otherwise be read as part of the hex escape. Unlike readable text that is no port, such a
  // value does not fail the start.
  ScopedEnv env("LUMIVANE_SERVER_PORT",
                "\xff"
                "9000");
  start_server();
  EXPECT_NE(port, 0);
}

// The candidates come from the executable's path alone: first under share beside bin, then in bin
// itself, then in the parent's build directory. The order is part of the check.
TEST(StaticDir, CandidatesBesideTheExecutable) {
  EXPECT_EQ(
      api::static_dir_candidates("/opt/app/bin/lumivane"),
      (std::vector<fs::path>{"/opt/app/share/lumivane/ui", "/opt/app/share/lumivane/build", "/opt/app/share/lumivane",
                             "/opt/app/bin/ui", "/opt/app/bin/build", "/opt/app/ui/build"}));
}

TEST(PortCandidates, RangeThenFallbackWithoutRepeats) {
  // Both ends are included. The counter is unsigned and not 16 bits wide: with to at 65535 a
  // 16-bit counter would wrap to 0 and the loop would not end.
  auto range = [](unsigned from, unsigned to) {
    std::vector<std::uint16_t> v;
    for (unsigned p = from; p <= to; ++p) v.push_back(static_cast<std::uint16_t>(p));
    return v;
  };
  auto with = [](std::vector<std::uint16_t> v, std::uint16_t last) {
    v.push_back(last);
    return v;
  };
  // The range is the preferred port and the 50 after it, 51 in all, and the fallback port comes
  // last.
  EXPECT_EQ(api::port_candidates(443, 8787), with(range(8787, 8837), 443));
  // The range is cut at 65535, which leaves 36 ports before the fallback.
  EXPECT_EQ(api::port_candidates(443, 65500), with(range(65500, 65535), 443));
  // 8790 is already in the range, so it is not added again.
  EXPECT_EQ(api::port_candidates(8790, 8787), range(8787, 8837));
  EXPECT_EQ(api::port_candidates(65535, 65535), range(65535, 65535));
  // A preferred port of 0 gets no special treatment: the list simply counts from 0 to 50.
  EXPECT_EQ(api::port_candidates(443, 0), with(range(0, 50), 443));
}

TEST(PortVariable, Values) {
  struct Case {
    const char* value;
    std::optional<std::uint16_t> port;
  };
  // An empty optional marks a refused value. Signs and leading zeros are accepted, inner spaces
  // are not, and 65536 is one above the largest port. The last case surrounds 80 with a no-break
  // space and an ideographic space, which are trimmed as well; its literal is split so that the
  // digits do not join the hex escape.
  const Case cases[] = {
      {"9000", 9000},
      {" 9000 ", 9000},
      {"+9000", 9000},
      {"\t9000\n", 9000},
      {"0", 0},
      {"65535", 65535},
      {"009000", 9000},
      {"", {}},
      {"   ", {}},
      {"-1", {}},
      {"9000x", {}},
      {"70000", {}},
      {"65536", {}},
      {"+", {}},
      {"9 000", {}},
      {"+-1", {}},
      {"0x10", {}},
      {"\xc2\xa0"
       "80\xe3\x80\x80",
       80},
  };
  for (const auto& c : cases) EXPECT_EQ(api::parse_port_value(c.value), c.port) << '"' << c.value << '"';
  // The message quotes the value untrimmed, so stray spaces stay visible.
  EXPECT_EQ(api::invalid_port_message(" x "), "LUMIVANE_SERVER_PORT=\" x \" is not a valid u16 port number");
}

TEST(BindAndHold, BusyPortsAreSkippedSilentlyOtherErrorsAreLogged) {
  support::LogCapture logs("info");
  std::vector<api::BoundListener> held;
  std::uint16_t base = 0;
  std::optional<api::BoundListener> bound;
  // Looks for four ports in a row that can be held, so that base + 4 should be the first free
  // candidate. Listeners from an earlier try are released first.
  for (int attempt = 0; attempt < 20; ++attempt) {
    held.clear();
    bound.reset();
    base = lumivane::testing::free_port();
    for (unsigned p = base; p < base + 4u; ++p) {
      auto l = api::bind_and_hold("127.0.0.1", {static_cast<std::uint16_t>(p)});
      if (!l) break;
      held.push_back(std::move(*l));
    }
    // The run was broken by a port that someone else holds, so the next try starts from a new
    // base.
    if (held.size() < 4) continue;
    // The candidates start at base: four are busy and skipped, and the fifth, base + 4, is taken.
    bound = api::bind_and_hold("127.0.0.1", api::port_candidates(443, base));
    // Past base + 4 only when another process holds that port: try another run.
    if (!bound || bound->port() <= base + 4) break;
  }
  ASSERT_EQ(held.size(), 4u);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->port(), base + 4);
  EXPECT_TRUE(logs.records().empty());

  // An address that is not this machine's: not "in use", so each candidate is logged.
  auto none = api::bind_and_hold("192.0.2.254", {base, static_cast<std::uint16_t>(base + 1)});
  EXPECT_FALSE(none);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, support::LogLevel::Warn);
  EXPECT_EQ(records[0].message,
            "bind 192.0.2.254:" + std::to_string(base) + " failed: Cannot assign requested address");
}

}  // namespace
}  // namespace lumivane::api::testing

namespace lumivane::api::testing {
namespace {

// A handler that grants every origin by itself, so the tests can see what the layer does with that
// header.
boost::asio::awaitable<web::Response> answers_with_any_origin(web::Request) {
  web::Response res = web::Response::text(200, "upstream");
  res.headers.set("Access-Control-Allow-Origin", "*");
  co_return res;
}

// A handler's own Access-Control-Allow-Origin (a pass-through answer) never reaches a
// refused origin; an allowed origin gets its own value.
TEST(CorsLayer, ReplacesOrDropsAHandlersOwnAllowOrigin) {
  runtime::Runtime rt;
  rt.start();
  // cors_layer returns a function that wraps a handler, hence the second pair of brackets. The
  // first argument turns LAN serving off.
  web::Handler h = cors_layer(false, state::AppState::create({}))(web::Handler(answers_with_any_origin));
  auto call = [&](std::string origin) {
    web::Request req = web::Request::make("GET", "/v1/models", {{"Origin", origin}}, {});
    return rt.block_on(h(std::move(req)));
  };
  EXPECT_FALSE(call("https://evil.example").headers.get("Access-Control-Allow-Origin"));
  EXPECT_EQ(call("http://localhost:5173").headers.get("Access-Control-Allow-Origin"), "http://localhost:5173");
  rt.stop();
}

// Sets its own framing rule and a Vary entry, two headers that the layers also write, so replacing
// and merging are both exercised.
boost::asio::awaitable<web::Response> answers_framed(web::Request) {
  web::Response res = web::Response::text(201, "framed");
  res.headers.set("X-Frame-Options", "SAMEORIGIN");
  res.headers.add("Vary", "accept");
  co_return res;
}

// The one-coroutine layer answers as the two layers it stands for, header for header.
TEST(BrowserLayer, AnswersAsPageGuardOverCors) {
  runtime::Runtime rt;
  rt.start();
  // Two LAN settings, two inner handlers and six requests give 24 comparisons.
  for (const bool lan : {false, true}) {
    for (web::Handler inner : {web::Handler(answers_with_any_origin), web::Handler(answers_framed)}) {
      const state::SharedState state = state::AppState::create({});
      web::Handler one = browser_layer(lan, state)(inner);
      // The page guard is the outer layer, so it also sees answers that the CORS layer gives
      // without calling the inner handler.
      web::Handler two = page_guard_layer()(cors_layer(lan, state)(inner));
      for (const auto& [method, path, origin] : std::vector<std::tuple<std::string, std::string, std::string>>{
               {"GET", "/v1/models", "http://localhost:5173"},
               {"GET", "/v1/models", "https://evil.example"},
               {"GET", "/v1/models", ""},
               {"GET", "/api/status", "http://localhost:5173"},
               {"OPTIONS", "/v1/chat/completions", "http://127.0.0.1:3000"},
               {"OPTIONS", "/api/settings", "https://evil.example"}}) {
        SCOPED_TRACE(std::to_string(lan) + " " + method + " " + path + " " + origin);
        // Each handler consumes its request, so a new one is built for each. An empty origin means
        // that the header is left out.
        auto request = [&] {
          return origin.empty() ? web::Request::make(method, path, {}, {})
                                : web::Request::make(method, path, {{"Origin", origin}}, {});
        };
        const web::Response a = rt.block_on(one(request()));
        const web::Response b = rt.block_on(two(request()));
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(a.body, b.body);
        // Comparing the headers as lists also checks their order and any repeated names.
        EXPECT_EQ(std::vector(a.headers.begin(), a.headers.end()), std::vector(b.headers.begin(), b.headers.end()));
      }
    }
  }
  rt.stop();
}

}  // namespace
}  // namespace lumivane::api::testing

// ---- our own pages, framing, [::1] ------------------------------------------------------------

namespace lumivane::api::testing {
namespace {

using lumivane::testing::raw_request;

// The capital B matters: PeersOnTheNetworkNeedTheToken shows that "bearer" is refused.
std::string bearer() { return std::string("Bearer ") + kToken; }

// Whether this machine can listen on [::1] (a container may have no IPv6 loopback).
bool has_ipv6_loopback() { return web::bind_ipv6_loopback(0).listener.has_value(); }

// Adds a provider token to the settings, so that a test can tell whether an answer reveals it, and
// helpers for requests from a page at a given origin.
class OwnPagesTest : public ServerTest {
 protected:
  void SetUp() override {
    // The base set-up must come first, as the lines below change the settings it prepared.
    ServerTest::SetUp();
    settings.lmstudio_token = "lm-secret";
    // No provider to reach: the model routes answer at once.
    settings.ollama_enabled = false;
    settings.lmstudio_enabled = false;
  }
  // Usable only after start_server, because port has no final value before it.
  std::string at_port(std::string_view scheme_host) const {
    return std::string(scheme_host) + ":" + std::to_string(port);
  }
  // Host is ours on every call, so the result depends on the origin and the extra headers alone.
  std::optional<RawResponse> settings_from(const std::string& origin, HeaderList extra = {}) {
    HeaderList headers{{"Host", at_port("127.0.0.1")}, {"Origin", origin}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return get("/api/settings", std::move(headers));
  }
};

TEST_F(OwnPagesTest, PagesOfThisServerReadTheSettings) {
  start_server();
  // The host is compared without regard to case, as the capital letters show, and the origin is
  // echoed as it was sent. The last origin uses the application's own scheme and carries no port.
  for (const std::string& origin : {at_port("http://127.0.0.1"), at_port("http://localhost"),
                                    at_port("http://LUMIVANE.localhost"), at_port("http://lumivane.local"),
                                    std::string("lumivane://localhost")}) {
    auto r = settings_from(origin);
    ASSERT_TRUE(r) << origin;
    EXPECT_EQ(r->status, 200) << origin;
    EXPECT_EQ(r->header("access-control-allow-origin"), origin);
    EXPECT_EQ(nlohmann::json::parse(r->body)["lmstudio_token"], "lm-secret") << origin;
  }
}

// A page elsewhere on this machine is a peer off it: the token or nothing, never a grant to
// read the answer, and never the provider tokens.
TEST_F(OwnPagesTest, OtherPagesOnLoopbackAreTreatedLikeLanPeers) {
  start_server();
  // Picks a port next to ours; at 65535 it falls back to 1 to stay within the valid range.
  const std::string other_port = "http://127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1);
  // The first two origins have a local host but the wrong port. The next two have our port but a
  // host that is not ours.
  for (const std::string& origin : {std::string("http://localhost:1"), other_port, at_port("http://127.0.0.2"),
                                    at_port("http://evil.example"), std::string("null")}) {
    auto r = settings_from(origin);
    ASSERT_TRUE(r) << origin;
    EXPECT_EQ(r->status, 401) << origin;
    EXPECT_EQ(r->body, "") << origin;
    EXPECT_FALSE(r->header("access-control-allow-origin")) << origin;

    // The token opens the route but does not make the page ours: there is still no CORS grant, and
    // the provider token is null while the API token is shown.
    r = settings_from(origin, {{"Authorization", bearer()}});
    ASSERT_TRUE(r) << origin;
    EXPECT_EQ(r->status, 200) << origin;
    EXPECT_FALSE(r->header("access-control-allow-origin")) << origin;
    const nlohmann::json doc = nlohmann::json::parse(r->body);
    EXPECT_TRUE(doc["lmstudio_token"].is_null()) << origin;
    EXPECT_EQ(doc["api_token"], kToken) << origin;
  }
  // A program (no Origin) is not a page: as before.
  auto r = get("/api/settings", {{"Host", "127.0.0.1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(nlohmann::json::parse(r->body)["lmstudio_token"], "lm-secret");
}

// Posts a browser sends without asking first (text/plain, no Authorization) reach nothing from
// a foreign page; with the token they must still be JSON.
TEST_F(OwnPagesTest, CrossOriginStateChangesMustBeJson) {
  start_server();
  const std::string foreign = "http://localhost:1";
  const std::string own = at_port("http://127.0.0.1");
  struct Case {
    std::string origin;
    std::string content_type;
    bool token;
    int status;
  };
  // Without the token the answer is 401 before the content type matters. With it, a foreign page
  // needs JSON, and neither letter case nor a charset parameter changes that. Our own page and a
  // program without an Origin may send plain text.
  const Case cases[] = {
      {foreign, "text/plain", false, 401},
      {foreign, "text/plain;charset=UTF-8", true, 415},
      {foreign, "application/x-www-form-urlencoded", true, 415},
      {foreign, "", true, 415},
      {foreign, "Application/JSON; charset=utf-8", true, 200},
      {own, "text/plain", false, 200},
      {"", "text/plain", false, 200},  // a program on this machine
  };
  for (const Case& c : cases) {
    // An empty origin or content type leaves its header out altogether, which is not the same as
    // sending an empty value.
    HeaderList headers{{"Host", "127.0.0.1"}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    if (c.token) headers.emplace_back("Authorization", bearer());
    auto r = request("POST", "/api/models/unload-all", headers, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.origin << " " << c.content_type << " " << c.token << ": " << r->body;
    if (c.status == 415) {
      EXPECT_EQ(r->body, auth::kJsonOnlyText);
    }
  }
}

// Every answer refuses to be framed or sniffed: dashboard files, API answers, refusals.
TEST_F(OwnPagesTest, EveryAnswerRefusesFraming) {
  start_server();
  // The targets cover a file, the fallback page, the tray page, an open route, a gated route and a
  // refusal by the gate.
  const std::pair<std::string, HeaderList> requests[] = {
      {"/", {{"Host", "127.0.0.1"}}},
      {"/_app/app.js", {{"Host", "127.0.0.1"}}},
      {"/no/such/page", {{"Host", "127.0.0.1"}}},
      {"/tray-menu", {{"Host", "127.0.0.1"}}},
      {"/api/health", {{"Host", "127.0.0.1"}}},
      {"/api/status", {{"Host", "127.0.0.1"}}},
      {"/api/status", {{"Host", "evil.example"}}},
  };
  for (const auto& [target, headers] : requests) {
    auto r = get(target, headers);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->header("x-frame-options"), "DENY") << target;
    EXPECT_EQ(r->header("content-security-policy"), "frame-ancestors 'none'") << target;
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff") << target;
  }
}

TEST_F(OwnPagesTest, Ipv6LoopbackIsServedAtTheSamePort) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  support::LogCapture logs("info");
  start_server();
  EXPECT_EQ(state->ipv6_loopback.load(), state::Ipv6Loopback::Served);
  RawConnection c("::1", port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(raw_request("GET", "/api/settings", {{"Host", "[::1]:" + std::to_string(port)}})));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(nlohmann::json::parse(r->body)["lmstudio_token"], "lm-secret");
  // Other warnings are tolerated; only one about binding the IPv6 loopback would contradict the
  // served state.
  for (const auto& record : logs.records())
    EXPECT_FALSE(record.level == support::LogLevel::Warn && record.message.starts_with("bind [::1]")) << record.message;
  // A page at [::1] on our port is ours now.
  r = settings_from("http://[::1]:" + std::to_string(port));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Another program holds [::1] at the port: one WARN, and host names (which may lead there)
// no longer count as ours; 127.0.0.1 still does.
TEST_F(OwnPagesTest, Ipv6LoopbackHeldByAnotherProgram) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  // The IPv6 port is taken first and then named in the variable, so that the server binds the same
  // number on IPv4 and finds the IPv6 side occupied.
  web::LoopbackV6 other = web::bind_ipv6_loopback(0);
  ASSERT_TRUE(other.listener);
  const std::uint16_t taken = other.listener->port();
  support::LogCapture logs("info");
  {
    ScopedEnv env("LUMIVANE_SERVER_PORT", std::to_string(taken));
    start_server();
  }
  // If the IPv4 port was lost, the server scanned on to another number and the clash this test
  // needs does not arise.
  if (port != taken) GTEST_SKIP() << "127.0.0.1:" << taken << " was taken meanwhile";
  EXPECT_EQ(state->ipv6_loopback.load(), state::Ipv6Loopback::Foreign);
  EXPECT_TRUE(logs.contains(support::LogLevel::Warn, "bind [::1]:" + std::to_string(port) + " failed: " +
                                                         std::system_category().message(EADDRINUSE) +
                                                         "; pages are accepted at 127.0.0.1 only"));
  auto r = settings_from(at_port("http://127.0.0.1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A browser may resolve these names to the IPv6 loopback, where the other program answers, so an
  // origin with such a name no longer proves that the page is ours.
  for (const std::string& origin : {at_port("http://localhost"), at_port("http://lumivane.localhost")}) {
    r = settings_from(origin);
    ASSERT_TRUE(r) << origin;
    EXPECT_EQ(r->status, 401) << origin;
  }
}

}  // namespace
}  // namespace lumivane::api::testing

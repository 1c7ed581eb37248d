// The access gate and the origin rule, as units with injected peers and headers.
#include <gtest/gtest.h>

#include "api/auth.hpp"
#include "api/cors.hpp"
#include "harness/on_runtime.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace lumivane::api {
namespace {

using web::Headers;
using web::Request;
using web::Response;
using web::SocketAddr;

constexpr const char* kToken = "0b7e4a1c-3f5e-4c2d-9a8b-1c2d3e4f5a6b";

boost::asio::awaitable<Response> passed(Request) { co_return Response::text(200, "passed"); }

// The gate decides when it is called: on the runtime thread, as in the server.
boost::asio::awaitable<Response> through_gate(state::SharedState state, Request req, web::Next next) {
  co_return co_await auth::gate(state, std::move(req), next);
}

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    config::Settings s;
    s.api_token = kToken;
    state = state::AppState::create(s);
  }
  void TearDown() override { rt.stop(); }

  // Changes the live settings without saving them.
  void edit(const std::function<void(config::Settings&)>& change) {
    lumivane::testing::on_runtime(rt, [&] {
      config::Settings s = state->settings.live();
      change(s);
      state->settings.set_live(std::move(s));
    });
  }

  int status(const std::string& peer, const std::string& path, Headers headers) {
    Request req = Request::make("GET", path, std::move(headers));
    req.peer = *SocketAddr::parse(peer);
    web::Next next = std::make_shared<const web::Handler>(passed);
    Response res = rt.block_on(through_gate(state, std::move(req), next));
    if (res.status == 401) {
      EXPECT_EQ(res.body, "");
      EXPECT_TRUE(res.headers.empty());
    }
    return res.status;
  }

  runtime::Runtime rt;
  state::SharedState state;
};

TEST_F(GateTest, DecisionTable) {
  const std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    const char* peer;
    const char* path;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      // Loopback peers from this machine's pages and programs.
      {"127.0.0.1:50000", "/api/status", {{"Host", "127.0.0.1:8787"}}, 200},
      {"127.9.8.7:50000", "/v1/models", {{"Host", "localhost:8787"}}, 200},
      {"[::1]:50000", "/api/status", {{"Host", "[::1]:8787"}}, 200},
      {"127.0.0.1:50000", "/api/status", {{"Host", "lumivane.local"}}, 200},
      {"127.0.0.1:50000", "/v1/models", {{"Host", "dashboard.localhost"}, {"Origin", "http://localhost:5173"}}, 200},
      {"127.0.0.1:50000", "/api/status", {{"Host", "127.0.0.1:8787"}, {"Origin", "http://127.0.0.1:8787"}}, 200},
      {"127.0.0.1:50000", "/api/status", {{"Host", "localhost"}, {"Origin", "http://localhost:8787"}}, 200},
      // Under /api/ a page at another port of this machine is a foreign page.
      {"127.0.0.1:50000", "/api/status", {{"Host", "dashboard.localhost"}, {"Origin", "http://localhost:5173"}}, 401},
      {"127.0.0.1:50000", "/api/settings", {{"Host", "127.0.0.1:8787"}, {"Origin", "http://localhost:1"}}, 401},
      {"[::1]:50000", "/api/ws", {{"Host", "[::1]:8787"}, {"Origin", "http://127.0.0.1:8788"}}, 401},
      {"127.0.0.1:50000",
       "/api/settings",
       {{"Host", "127.0.0.1:8787"}, {"Origin", "http://localhost:1"}, {"Authorization", bearer}},
       200},
      {"127.0.0.1:50000", "/api/status", {{"Host", "LOCALHOST"}, {"Origin", "lumivane://localhost"}}, 200},
      // Loopback peers carrying a foreign Host or Origin meet the token check.
      {"127.0.0.1:50000", "/api/status", {}, 401},
      {"127.0.0.1:50000", "/api/status", {{"Host", ""}}, 401},
      {"127.0.0.1:50000", "/api/status", {{"Host", "evil.example"}}, 401},
      {"127.0.0.1:50000", "/api/status", {{"Host", "127.0.0.1.evil.example"}}, 401},
      {"127.0.0.1:50000", "/api/status", {{"Host", "localhost.evil.example"}}, 401},
      {"127.0.0.1:50000", "/api/status", {{"Host", "10.0.0.5:8787"}}, 401},
      {"127.0.0.1:50000", "/api/status", {{"Host", "localhost"}, {"Origin", "https://evil.example"}}, 401},
      {"127.0.0.1:50000", "/api/status", {{"Host", "localhost"}, {"Origin", "null"}}, 401},
      {"127.0.0.1:50000", "/api/status", {{"Host", "localhost"}, {"Origin", "http://127.0.0.2"}}, 401},
      {"127.0.0.1:50000", "/api/settings", {{"Host", "127.0.0.1:8787"}, {"Origin", "http://127.0.0.1.evil.com"}}, 401},
      {"127.0.0.1:50000",
       "/api/settings",
       {{"Host", "127.0.0.1:8787"}, {"Origin", "http://127.0.0.1:80.evil.com"}},
       401},
      {"127.0.0.1:50000", "/api/status", {{"Host", "0.0.0.0:8787"}}, 401},
      {"127.0.0.1:50000", "/api/status", {{"Host", "evil.example"}, {"Authorization", bearer}}, 200},
      // Other peers: the token, exactly.
      {"192.168.1.20:50000", "/api/health", {}, 200},
      {"192.168.1.20:50000", "/api/health", {{"Authorization", "Bearer wrong"}}, 200},
      {"192.168.1.20:50000", "/api/status", {}, 401},
      {"192.168.1.20:50000", "/api/status", {{"Host", "localhost"}}, 401},
      {"192.168.1.20:50000", "/api/status", {{"Authorization", bearer}}, 200},
      {"192.168.1.20:50000", "/api/status", {{"Authorization", std::string("bearer ") + kToken}}, 401},
      {"192.168.1.20:50000", "/api/status", {{"Authorization", std::string("Bearer  ") + kToken}}, 401},
      {"192.168.1.20:50000", "/api/status", {{"Authorization", bearer + " "}}, 401},
      {"192.168.1.20:50000", "/api/status", {{"Authorization", kToken}}, 401},
      {"192.168.1.20:50000", "/api/status", {{"Authorization", ""}}, 401},
      {"192.168.1.20:50000", "/api/status", {{"Authorization", "Bearer wrong"}, {"Authorization", bearer}}, 401},
      {"192.168.1.20:50000", "/api/status", {{"Authorization", bearer}, {"Authorization", "Bearer wrong"}}, 200},
      {"192.168.1.20:50000", "/api/health/", {}, 401},
      {"[::ffff:127.0.0.1]:50000", "/api/status", {{"Host", "localhost"}}, 401},
      {"[fe80::1]:50000", "/api/status", {{"Host", "localhost"}, {"Authorization", bearer}}, 200},
  };
  for (const auto& c : cases) {
    std::string headers;
    for (auto& [k, v] : c.headers) headers += k + ": " + v + "; ";
    EXPECT_EQ(status(c.peer, c.path, c.headers), c.status) << c.peer << " " << c.path << " " << headers;
  }
}

TEST_F(GateTest, TokenIsReadPerRequest) {
  const std::string old_bearer = std::string("Bearer ") + kToken;
  EXPECT_EQ(status("10.0.0.9:1", "/api/status", {{"Authorization", old_bearer}}), 200);
  edit([&](config::Settings& g) { g.api_token = "new-token"; });
  EXPECT_EQ(status("10.0.0.9:1", "/api/status", {{"Authorization", old_bearer}}), 401);
  EXPECT_EQ(status("10.0.0.9:1", "/api/status", {{"Authorization", "Bearer new-token"}}), 200);
  edit([&](config::Settings& g) { g.api_token = ""; });
  // An empty token lets no other peer in, not even with an empty bearer.
  EXPECT_EQ(status("10.0.0.9:1", "/api/status", {{"Authorization", "Bearer "}}), 401);
  // The public host name counts as this machine's, for Host and Origin.
  edit([&](config::Settings& g) { g.public_hostname = "panel.example"; });
  EXPECT_EQ(
      status("127.0.0.1:1", "/api/status", {{"Host", "panel.example:8787"}, {"Origin", "https://panel.example:8787"}}),
      200);
  EXPECT_EQ(status("127.0.0.1:1", "/v1/models", {{"Host", "panel.example:8787"}, {"Origin", "https://panel.example"}}),
            200);
}

TEST(BearerToken, ComparedByteForByte) {
  EXPECT_TRUE(auth::bearer_token_matches("Bearer abc", "abc"));
  EXPECT_FALSE(auth::bearer_token_matches("Bearer abd", "abc"));
  EXPECT_FALSE(auth::bearer_token_matches("Bearer ABC", "abc"));
  EXPECT_FALSE(auth::bearer_token_matches("Bearer abcd", "abc"));
  EXPECT_FALSE(auth::bearer_token_matches("Bearer ab", "abc"));
  EXPECT_FALSE(auth::bearer_token_matches("Bearer ", ""));
  // Bytes outside visible ASCII refuse the header, even when they match the token.
  EXPECT_FALSE(auth::bearer_token_matches("Bearer t\xc3\xb6k", "t\xc3\xb6k"));
  EXPECT_TRUE(auth::bearer_token_matches("Bearer a\tb", "a\tb"));
}

TEST(OriginRule, LanOffOrigins) {
  struct Case {
    const char* origin;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost:5173", true},
      {"https://localhost", true},
      {"http://127.0.0.1:8787", true},
      {"http://LOCALHOST:1", true},
      {"http://lumivane.localhost:8787", true},
      {"http://lumivane.local", true},
      {"lumivane://localhost", true},
      {"http://127.0.0.2", false},
      {"http://[::1]:8787", false},
      {"http://192.168.1.20:8787", false},
      {"http://localhost.evil.example", false},
      {"https://evil.example", false},
      {"ftp://localhost", false},
      {"file://localhost", false},
      {"null", false},
      {"", false},
      {"localhost", false},
      {"http://localhost\x01", false},
      {"http://l\xc3\xb6"
       "calhost",
       false},
      // Hostile shapes that must not pass for a local origin.
      {"http://127.0.0.1.evil.com", false},
      {"http://127.0.0.1x.evil.com", false},
      {"http://127.0.0.1%2eevil.com", false},
      {"http://127.0.0.1:80.evil.com", false},
      {"http://localhost.", false},
      {"http://localhost:", false},
      {"http://localhost:80x", false},
      {"http://localhost:-1", false},
      {"http://localhost/", false},
      {"http://localhost/evil", false},
      {"http://localhost?x=1", false},
      {"http://localhost#x", false},
      {"http://evil.com@localhost", false},
      {"http://localhost@evil.com", false},
      {"http://user:pw@127.0.0.1:8787", false},
      {"http://localhost:8787@evil.com", false},
      {"http:localhost", false},
      {"http:/localhost", false},
      {"http:///localhost", false},
      {"://localhost", false},
      {"http://", false},
      {"http://:8787", false},
      {"http:// localhost", false},
      {"http://localhost ", false},
      {"http://\tlocalhost", false},
      {"http://127.1", false},
      {"http://2130706433", false},
      {"http://0x7f000001", false},
      {"http://localhost\\@evil.com", false},
      {"javascript://localhost", false},
      {"lumivane://localhost.evil.com", false},
      {"http://evil.com/http://localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_is_local(c.origin), c.local) << c.origin;
  EXPECT_FALSE(origin_is_local("https://panel.example"));
  EXPECT_TRUE(origin_is_local("https://panel.example", "panel.example"));
}

// Our own pages: the server itself at its port, the webview's scheme, the development server.
TEST(OriginRule, OwnOrigins) {
  OwnOrigins own;
  own.port = 8787;
  own.public_hostname = "panel.example";
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8787", true},
      {"https://127.0.0.1:8787", true},
      {"http://localhost:8787", true},
      {"http://LocalHost:8787", true},
      {"http://lumivane.localhost:8787", true},
      {"http://lumivane.local:8787", true},
      {"https://panel.example:8787", true},
      {"lumivane://localhost", true},
      // Other ports, other hosts of this machine, other machines.
      {"http://localhost:1", false},
      {"http://127.0.0.1:8788", false},
      {"http://127.0.0.1", false},
      {"https://localhost", false},
      {"http://127.0.0.2:8787", false},
      {"http://[::1]:8787", false},  // not listening there
      {"http://192.168.1.20:8787", false},
      {"http://panel.example.evil.com:8787", false},
      {"lumivane://elsewhere", false},
      {"ftp://127.0.0.1:8787", false},
      {"null", false},
      {"", false},
      // Shapes that are not an origin.
      {"http://127.0.0.1:8787/", false},
      {"http://127.0.0.1:8787.evil.com", false},
      {"http://127.0.0.1.evil.com:8787", false},
      {"http://user@127.0.0.1:8787", false},
      {"http://127.0.0.1:08787x", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:99999", false},
      {"http://[::1]x:8787", false},
      {"http://[::1:8787", false},
  };
  for (const auto& [origin, ok] : cases) EXPECT_EQ(origin_is_own(origin, own), ok) << origin;

  // The default port of the scheme is the port.
  OwnOrigins web_port;
  web_port.port = 443;
  EXPECT_TRUE(origin_is_own("https://localhost", web_port));
  EXPECT_FALSE(origin_is_own("http://localhost", web_port));
  web_port.port = 80;
  EXPECT_TRUE(origin_is_own("http://127.0.0.1", web_port));

  // [::1] while it is ours; host names only while nobody else can be at [::1].
  OwnOrigins v6 = own;
  v6.ipv6_loopback = true;
  EXPECT_TRUE(origin_is_own("http://[::1]:8787", v6));
  EXPECT_FALSE(origin_is_own("http://[0:0::1]:8787", v6));  // browsers write it as [::1]
  OwnOrigins no_names = own;
  no_names.host_names = false;
  EXPECT_TRUE(origin_is_own("http://127.0.0.1:8787", no_names));
  EXPECT_TRUE(origin_is_own("lumivane://localhost", no_names));
  for (const char* origin : {"http://localhost:8787", "http://lumivane.localhost:8787", "http://lumivane.local:8787",
                             "https://panel.example:8787"})
    EXPECT_FALSE(origin_is_own(origin, no_names)) << origin;

  // The LAN address while serving on every interface; the development server, exactly.
  OwnOrigins lan = own;
  lan.lan_ip = "192.168.1.20";
  EXPECT_TRUE(origin_is_own("http://192.168.1.20:8787", lan));
  EXPECT_FALSE(origin_is_own("http://192.168.1.20:3000", lan));
  OwnOrigins dev = own;
  dev.dev = "http://localhost:1420/";
  EXPECT_TRUE(origin_is_own("http://localhost:1420", dev));
  EXPECT_FALSE(origin_is_own("http://localhost:1421", dev));
  EXPECT_FALSE(origin_is_own("https://localhost:1420", dev));
  dev.dev = "https://dev.example/app?x=1";
  EXPECT_TRUE(origin_is_own("https://dev.example", dev));
  EXPECT_TRUE(origin_is_own("https://dev.example:443", dev));
  EXPECT_FALSE(origin_is_own("https://dev.example.evil.com", dev));
}

// The rule as the running server holds it: the bound port, [::1], the development server.
TEST(OriginRule, OwnOriginsOfTheState) {
  config::Settings s;
  s.server_port = 9000;
  state::SharedState st = state::AppState::create(s);
  EXPECT_TRUE(origin_is_own("http://localhost:9000", *st));
  EXPECT_FALSE(origin_is_own("http://localhost:1420", *st));
  st->ipv6_loopback = state::Ipv6Loopback::Foreign;
  EXPECT_FALSE(origin_is_own("http://localhost:9000", *st));
  EXPECT_TRUE(origin_is_own("http://127.0.0.1:9000", *st));
  st->dev_page_origin = [] { return std::optional<std::string>("http://localhost:1420"); };
  EXPECT_TRUE(origin_is_own("http://localhost:1420", *st));
}

}  // namespace
}  // namespace lumivane::api

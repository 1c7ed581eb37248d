// Settings and setup routes, the provider checks and the network information.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "api/network.hpp"
#include "api/routes.hpp"
#include "api/settings_routes.hpp"
#include "config/settings_file.hpp"
#include "harness/fake_peer.hpp"
#include "harness/on_runtime.hpp"
#include "harness/server_fixture.hpp"
#include "runtime/runtime.hpp"

namespace lumivane::api::testing {
namespace {

using lumivane::testing::FakePeer;
using lumivane::testing::on_runtime;
using nlohmann::json;
using web::Request;
using web::Response;

// The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the variant),
// in lowercase hex only. It recognises a generated token whose value can't be known beforehand.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Settings that make a provider refresh ask nobody.
config::Settings quiet_settings() {
  // The API token is filled in because a save with an empty one gets a generated token, and the
  // stored record would then differ from the one sent.
  config::Settings s;
  s.ollama_enabled = false;
  s.lmstudio_enabled = false;
  s.api_token = kToken;
  return s;
}

// Runs the router's handler directly on the runtime, without a socket, so a test picks the peer
// address itself. Requests in one test share `state` and the settings file below `tmp`. Tests read
// and change the live settings and the status through on_runtime().
class SettingsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    state = state::AppState::create(quiet_settings());
  }
  // Stops the runtime before any member is destroyed. `state` is then released first and `rt`
  // last, the reverse of their declaration order.
  void TearDown() override { rt.stop(); }

  // Builds a new router for each request, so only `state`, the settings file and the environment
  // carry over to the next one. The default peer is loopback, which is the kind that gets to see
  // provider tokens.
  Response call(std::string method, std::string target, std::string body = {},
                web::SocketAddr peer = web::SocketAddr::v4({127, 0, 0, 1}, 50000), routes::RouterOptions options = {}) {
    web::Headers headers;
    // A request without a body carries no Content-Type. Any other body is labelled JSON, even a
    // malformed one, so a test of a wrong type has to build its own request.
    if (!body.empty()) headers.set("Content-Type", "application/json");
    Request req = Request::make(std::move(method), std::move(target), std::move(headers), std::move(body));
    req.peer = peer;
    return rt.block_on(routes::router(state, std::move(options)).into_handler()(std::move(req)));
  }

  // Returns a copy, so a value taken before a request can be compared with one taken after it.
  config::Settings live() {
    return on_runtime(rt, [&] { return state->settings.live(); });
  }
  // Changes the live settings without saving them.
  void edit(const std::function<void(config::Settings&)>& change) {
    // Reading, changing and storing happen in one on_runtime() call, and `change` works on a copy
    // that is stored as a whole.
    on_runtime(rt, [&] {
      config::Settings s = state->settings.live();
      change(s);
      state->settings.set_live(std::move(s));
    });
  }
  state::StatusSnapshot view() {
    return on_runtime(rt, [&] { return state->status.view(); });
  }

  runtime::Runtime rt;
  TempDir tmp;
  // Uses tmp.path() in its initializer, so it must stay declared after `tmp`. Loads and saves of
  // the settings then stay inside the temporary directory.
  ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "config").string()};
  state::SharedState state;
};

TEST_F(SettingsRoutesTest, GetSettingsBlanksProviderTokensForNonLoopbackPeers) {
  config::Settings stored = quiet_settings();
  stored.lmstudio_token = "lm-secret";
  config::CustomProvider a{"a", "A", "http://10.0.0.5:8000", "a-secret", true, config::CustomApiType::Openai};
  // This provider has no token to begin with, so the redacted copy below differs from `stored`
  // only in the LM Studio token and in the token of "a".
  config::CustomProvider b{"b", "B", "http://10.0.0.6:8000", std::nullopt, false, config::CustomApiType::Auto};
  stored.custom_providers = {a, b};
  edit([&](config::Settings& g) { g = stored; });
  config::Settings redacted = stored;
  redacted.lmstudio_token.reset();
  redacted.custom_providers[0].token.reset();

  // Fifteen zero bytes and a final 1 are the IPv6 address ::1.
  std::array<std::uint8_t, 16> v6_loopback{};
  v6_loopback[15] = 1;
  std::array<std::uint8_t, 16> v4_mapped_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  struct Case {
    web::SocketAddr peer;
    bool loopback;
  };
  const Case cases[] = {
      {web::SocketAddr::v4({127, 0, 0, 1}, 1), true},      {web::SocketAddr::v4({127, 9, 8, 7}, 1), true},
      {web::SocketAddr::v6(v6_loopback, 1), true},         {web::SocketAddr::v4({192, 168, 1, 20}, 1), false},
      {web::SocketAddr::v6(v4_mapped_loopback, 1), false},
  };
  for (const auto& c : cases) {
    Response r = call("GET", "/api/settings", {}, c.peer);
    EXPECT_EQ(r.status, 200);
    // Comparing the whole body also proves that redaction touches nothing but the tokens: URLs,
    // names and flags must come through unchanged.
    EXPECT_EQ(r.body, config::settings_to_json(c.loopback ? stored : redacted)) << c.peer.to_string();
  }
  // The live settings keep their tokens.
  EXPECT_EQ(live(), stored);
  // A non-loopback reply still carries the API token.
  auto reply = json::parse(call("GET", "/api/settings", {}, web::SocketAddr::v4({10, 1, 1, 1}, 1)).body);
  EXPECT_EQ(reply["api_token"], kToken);
  EXPECT_TRUE(reply["lmstudio_token"].is_null());
}

TEST_F(SettingsRoutesTest, PutSettingsSavesStoresAndBroadcasts) {
  // Subscribed before the request, so the message the save publishes is already waiting when
  // try_recv() looks for it.
  runtime::BroadcastReceiver rx = state->status.subscribe();
  config::Settings incoming = quiet_settings();
  // An empty API token is not stored as such: the route replaces it with a generated one, which is
  // checked by its shape.
  incoming.api_token = "";
  incoming.server_port = 9911;
  incoming.ollama_url = "  127.0.0.1:11500//";
  incoming.theme = "dark";

  Response r = call("PUT", "/api/settings", config::settings_to_json(incoming));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  // The reply and the file are compared with the live record, not with `incoming`, since the token
  // and the URL change on the way in.
  config::Settings now = live();
  EXPECT_EQ(r.body, config::settings_to_json(now));
  EXPECT_TRUE(std::regex_match(now.api_token, kUuidV4)) << now.api_token;
  EXPECT_EQ(now.ollama_url, "http://127.0.0.1:11500");
  EXPECT_EQ(now.theme, "dark");
  EXPECT_EQ(config::load_settings(), now);  // the file holds the same record
  EXPECT_EQ(state->configured_port.load(), 9911u);
  EXPECT_EQ(state->bound_port.load(), 8787u);  // the listener is not touched

  // A fresh status was stored and broadcast.
  runtime::BroadcastResult got = rx.try_recv();
  ASSERT_TRUE(got.is_message());
  const state::StatusSnapshot published = view();
  // The broadcast text is the JSON of the very snapshot that view() returns, so a dashboard on the
  // channel and a reader of the status see the same thing.
  EXPECT_EQ(*got.text, lumivane::json::to_json(published));
  EXPECT_FALSE(published.updated_at.empty());
}

// A LAN dashboard saves what it was shown: redacted (null) tokens keep the stored secrets,
// and the reply is redacted like GET's.
TEST_F(SettingsRoutesTest, LanPeerSavingRedactedSettingsKeepsTheStoredTokens) {
  config::Settings stored = quiet_settings();
  stored.lmstudio_token = "lm-secret";
  stored.custom_providers = {{"a", "A", "http://10.0.0.5:8000", "a-secret", true, config::CustomApiType::Openai},
                             {"b", "B", "http://10.0.0.6:8000", "b-secret", true, config::CustomApiType::Openai}};
  edit([&](config::Settings& g) { g = stored; });
  const web::SocketAddr lan = web::SocketAddr::v4({192, 168, 1, 20}, 1);
  // Goes through the same parser a PUT body needs, so the blanked tokens arrive here as absent
  // values and are sent back as null.
  config::Settings shown = config::settings_from_text(call("GET", "/api/settings", {}, lan).body);
  shown.theme = "dark";
  shown.custom_providers[1].token = "";  // cleared on purpose: an empty token is kept as empty

  Response r = call("PUT", "/api/settings", config::settings_to_json(shown), lan);
  ASSERT_EQ(r.status, 200) << r.body;
  config::Settings now = live();
  EXPECT_EQ(now.theme, "dark");
  EXPECT_EQ(now.lmstudio_token, "lm-secret");
  EXPECT_EQ(now.custom_providers[0].token, "a-secret");
  // Null and "" differ for a LAN peer: null keeps "a-secret" for the first provider, while ""
  // replaces "b-secret" for the second.
  EXPECT_EQ(now.custom_providers[1].token, "");
  auto reply = json::parse(r.body);
  EXPECT_TRUE(reply["lmstudio_token"].is_null());
  EXPECT_TRUE(reply["custom_providers"][0]["token"].is_null());

  // A loopback peer's null means no token.
  shown.lmstudio_token.reset();
  // Sent from the default loopback peer. Its GET shows the real tokens, so a null from there is a
  // deliberate removal, and "lm-secret" goes.
  ASSERT_EQ(call("PUT", "/api/settings", config::settings_to_json(shown)).status, 200);
  EXPECT_FALSE(live().lmstudio_token);
}

TEST_F(SettingsRoutesTest, FailedSaveAnswers500AndChangesNothing) {
  // No directory can be created below a regular file, so the save fails whatever rights the test
  // runs with.
  write_file(tmp.path() / "plain-file", "x");
  // Overrides the fixture's directory until the end of this test.
  ScopedEnv broken("XDG_CONFIG_HOME", (tmp.path() / "plain-file" / "below").string());
  config::Settings incoming = quiet_settings();
  incoming.server_port = 9000;
  incoming.theme = "dark";
  // Saving directly to the same unusable path yields the text that both routes must pass on word
  // for word.
  const std::string expected_error = config::save_settings(incoming).error();
  ASSERT_FALSE(expected_error.empty());

  runtime::BroadcastReceiver rx = state->status.subscribe();
  const config::Settings before = live();
  // Each entry is split at its first space: "PUT /api/settings" gives the method "PUT" and the
  // path from index 4 on.
  for (const char* route : {"PUT /api/settings", "POST /api/setup/complete"}) {
    std::string method = std::string(route).substr(0, std::string(route).find(' '));
    std::string path = std::string(route).substr(method.size() + 1);
    Response r = call(method, path, config::settings_to_json(incoming));
    EXPECT_EQ(r.status, 500) << route;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, expected_error) << route;
  }
  // The new record must become live only after it has been written; otherwise the theme "dark"
  // would show up here.
  EXPECT_EQ(live(), before);
  EXPECT_EQ(state->configured_port.load(), 8787u);
  EXPECT_FALSE(rx.try_recv().is_message());  // no refresh, no broadcast
}

TEST_F(SettingsRoutesTest, BadBodiesAreRefusedBeforeAnythingIsSaved) {
  // Built by hand because call() would label the body as JSON.
  Request req = Request::make("PUT", "/api/settings", {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(rt.block_on(routes::router(state).into_handler()(std::move(req))).status, 415);
  EXPECT_EQ(call("PUT", "/api/settings", "{not json").status, 400);
  // Well-formed JSON with a string where a boolean belongs gets 422, while text that does not
  // parse gets 400.
  Response r = call("POST", "/api/setup/complete", R"({"setup_complete":"yes"})");
  EXPECT_EQ(r.status, 422);
  // No earlier step of this test writes the file, so its absence covers all three refused
  // requests.
  EXPECT_FALSE(fs::exists(config::settings_path()));
  EXPECT_EQ(live(), quiet_settings());
}

TEST_F(SettingsRoutesTest, SetupCompleteSavesSetupDoneAndLeavesConfiguredPort) {
  runtime::BroadcastReceiver rx = state->status.subscribe();
  config::Settings incoming = quiet_settings();
  // The route sets the flag itself, so a false in the body still ends up as true in the reply, the
  // live settings and the file.
  incoming.setup_complete = false;
  incoming.server_port = 9100;
  incoming.tls_enabled = true;  // certificate work must not stop the save
  Response r = call("POST", "/api/setup/complete", config::settings_to_json(incoming));
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = json::parse(r.body);
  EXPECT_EQ(reply["setup_complete"], true);
  EXPECT_EQ(reply["server_port"], 9100);
  EXPECT_TRUE(live().setup_complete);
  EXPECT_TRUE(config::load_settings().setup_complete);
  EXPECT_EQ(r.body, config::settings_to_json(live()));
  // Unlike PUT /api/settings, this route saves the new port 9100 but leaves configured_port at its
  // old value.
  EXPECT_EQ(state->configured_port.load(), 8787u);
  EXPECT_TRUE(rx.try_recv().is_message());
}

TEST_F(SettingsRoutesTest, TestCustomProviderAgainstFakeServers) {
  FakePeer openai;
  // The third entry has no "id" and is not counted, so the expected model_count is 2.
  openai.on("GET", "/v1/models").json(200, R"({"data":[{"id":"a"},{"id":"b"},{"object":"model"}]})");
  FakePeer as_is;
  as_is.on("GET", "/v1/models").json(200, R"({"data":[{"id":"x"}]})");
  FakePeer locked;
  locked.on("GET", "/v1/models").json(401, R"({"error":"no"})");
  FakePeer ollama;
  ollama.on("GET", "/api/tags").json(200, R"({"models":[{"name":"llama3:8b"},{"name":"qwen:1b"}]})");
  ollama.on("GET", "/api/ps").json(200, R"({"models":[]})");
  ollama.on("GET", "/api/version").json(200, R"({"version":"0.5.1"})");
  std::string no_scheme = ollama.url().substr(std::string("http://").size());

  struct Case {
    std::string body;
    std::string reply;
  };
  // With "openai" the trailing slash is dropped and /v1/models appended. With "as_is" the URL
  // already ends in /v1 and only /models follows. The last body names no type, so the server is
  // recognised by its answers, here as Ollama with two models.
  const Case cases[] = {
      {R"({"url":")" + openai.url() + R"(/","api_type":"openai","token":"t0k"})",
       R"({"connected":true,"error":null,"model_count":2})"},
      {R"({"url":")" + as_is.url() + R"(/v1","api_type":"as_is"})",
       R"({"connected":true,"error":null,"model_count":1})"},
      {R"({"url":")" + locked.url() + R"(","api_type":"openai"})",
       R"({"connected":false,"error":"HTTP 401 Unauthorized","model_count":0})"},
      {R"({"url":")" + no_scheme + R"("})", R"({"connected":true,"error":null,"model_count":2})"},
  };
  for (const auto& c : cases) {
    Response r = call("POST", "/api/providers/test-custom", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(openai.last("/v1/models")->header("Authorization"), "Bearer t0k");
  // This path would be requested if /v1 were added to a URL that already has it.
  EXPECT_EQ(as_is.count("/v1/v1/models"), 0u);
  EXPECT_EQ(as_is.count("/api/v1/models"), 0u);  // no LM Studio check for "as_is"
  EXPECT_GE(ollama.count("/api/tags"), 1u);
  EXPECT_EQ(ollama.count("/v1/models"), 0u);

  // Nothing listening: the connection error at once, no OpenAI request after it.
  std::string dead_url;
  {
    FakePeer gone;
    // Only the address outlives this block. The peer is gone at its end, so the port is one that
    // was free to use and now has no listener.
    dead_url = gone.url();
  }
  auto reply = json::parse(call("POST", "/api/providers/test-custom", R"({"url":")" + dead_url + R"("})").body);
  EXPECT_EQ(reply["connected"], false);
  EXPECT_TRUE(reply["error"].is_string());

  // Bad bodies: 422 and nothing sent.
  FakePeer untouched;
  // The first body lacks the URL, the second names an unknown type. The second points at a live
  // peer, so a request sent too early would be recorded there.
  for (std::string body :
       {std::string(R"({"token":"x"})"), R"({"url":")" + untouched.url() + R"(","api_type":"grpc"})"}) {
    Response bad = call("POST", "/api/providers/test-custom", body);
    EXPECT_EQ(bad.status, 422) << body;
  }
  EXPECT_TRUE(untouched.requests().empty());
}

TEST_F(SettingsRoutesTest, TestProvidersReportsBothBuiltIns) {
  FakePeer lmstudio;
  lmstudio.on("GET", "/api/v1/models").json(200, R"({"models":[]})");
  FakePeer ollama;
  ollama.on("GET", "/api/tags").json(500, R"({"error":"boom"})");
  edit([&](config::Settings& g) {
    g.lmstudio_enabled = true;
    g.lmstudio_url = lmstudio.url();
    // The URL is set although Ollama is still switched off by quiet_settings(), so an unwanted
    // request would reach this peer and be seen.
    g.ollama_url = ollama.url();
  });
  const std::string updated_at = view().updated_at;
  // Ollama switched off: not asked.
  auto reply = json::parse(call("POST", "/api/providers/test").body);
  ASSERT_TRUE(reply.is_object());
  // The parsed object is sorted by key, so this is the smallest key, whatever the order in the
  // body.
  EXPECT_EQ(reply.begin().key(), "lmstudio");
  EXPECT_EQ(reply["ollama"]["connected"], false);
  EXPECT_EQ(reply["ollama"]["enabled"], false);
  EXPECT_EQ(reply["ollama"]["error"], "Ollama disabled in settings");
  EXPECT_EQ(ollama.requests().size(), 0u);
  EXPECT_EQ(reply["lmstudio"]["connected"], true) << reply.dump();
  EXPECT_EQ(reply["lmstudio"]["enabled"], true);

  // Ollama on but failing: three attempts, the failure inside a 200.
  edit([&](config::Settings& g) { g.ollama_enabled = true; });
  Response r = call("POST", "/api/providers/test");
  EXPECT_EQ(r.status, 200);
  reply = json::parse(r.body);
  EXPECT_EQ(reply["ollama"]["connected"], false);
  EXPECT_TRUE(reply["ollama"]["error"].is_string());
  // The first call sent nothing to this peer, so all three requests belong to the second one.
  EXPECT_EQ(ollama.count("/api/tags"), 3u);
  // Nothing stored or broadcast.
  EXPECT_EQ(view().updated_at, updated_at);
}

TEST_F(SettingsRoutesTest, DiscoverReportsWhatAnswersAndSavesNothing) {
  // Unset so that the environment of the machine running the test has no part in the result.
  ScopedEnv no_host("OLLAMA_HOST", std::nullopt);
  FakePeer ollama;
  ollama.on("GET", "/api/version").json(200, R"({"version":"0.6.2"})");
  ollama.on("GET", "/api/tags").json(200, R"({"models":[]})");
  FakePeer lmstudio;
  lmstudio.on("GET", "/v1/models").json(200, R"({"data":[]})");
  // Both providers stay disabled here, yet both are reported as found: discovery does not depend
  // on the enabled flags.
  edit([&](config::Settings& g) {
    // The added slash must be gone from the URL in the reply.
    g.ollama_url = ollama.url() + "/";
    g.lmstudio_url = lmstudio.url();
  });
  const config::Settings before = live();
  Response r = call("GET", "/api/providers/discover");
  EXPECT_EQ(r.status, 200);
  // Compared as text, which also fixes the order of the keys. LM Studio's model list carries no
  // version, hence the null.
  EXPECT_EQ(r.body, R"({"ollama":{"found":true,"url":")" + ollama.url() + R"(","version":"0.6.2"},)" +
                        R"("lmstudio":{"found":true,"url":")" + lmstudio.url() + R"(","version":null}})");
  EXPECT_EQ(live(), before);
  EXPECT_FALSE(fs::exists(config::settings_path()));
}

TEST(NetworkInfo, UrlsFollowSchemeAndDefaultPorts) {
  // Fixed sources replace the machine's own address, so the expected URLs hold on any network.
  const api::network::LanIpSource no_lan = [] { return std::optional<std::string>(); };
  const api::network::LanIpSource lan = [] { return std::optional<std::string>("192.168.1.20"); };
  struct Case {
    bool tls;
    bool serve_on_lan;
    std::uint16_t port;
    api::network::LanIpSource source;
    std::string local, loopback;
    std::optional<std::string> lan_base;
  };
  // The port is left out only where it is the default of the scheme in use: 443 for https, 80 for
  // http. Port 80 under https is therefore written out. A LAN URL needs both the setting and a
  // known address; either one alone gives none.
  const Case cases[] = {
      {false, false, 8787, lan, "http://lumivane.localhost:8787", "http://127.0.0.1:8787/v1", std::nullopt},
      {true, false, 443, lan, "https://lumivane.localhost", "https://127.0.0.1/v1", std::nullopt},
      {true, false, 80, lan, "https://lumivane.localhost:80", "https://127.0.0.1:80/v1", std::nullopt},
      {false, false, 80, lan, "http://lumivane.localhost", "http://127.0.0.1/v1", std::nullopt},
      {false, false, 443, lan, "http://lumivane.localhost:443", "http://127.0.0.1:443/v1", std::nullopt},
      {false, true, 8787, no_lan, "http://lumivane.localhost:8787", "http://127.0.0.1:8787/v1", std::nullopt},
      {false, true, 8787, lan, "http://lumivane.localhost:8787", "http://127.0.0.1:8787/v1",
       "http://192.168.1.20:8787"},
      {true, true, 443, lan, "https://lumivane.localhost", "https://127.0.0.1/v1", "https://192.168.1.20"},
  };
  for (const auto& c : cases) {
    config::Settings s;
    s.tls_enabled = c.tls;
    s.serve_on_lan = c.serve_on_lan;
    api::network::NetworkInfo info = api::network::build_network_info(s, c.port, c.source);
    SCOPED_TRACE(c.local + (c.serve_on_lan ? " lan" : ""));
    EXPECT_EQ(info.local_base_url, c.local);
    EXPECT_EQ(info.bridge_url, c.local + "/v1");
    EXPECT_EQ(info.loopback_bridge_url, c.loopback);
    EXPECT_EQ(info.lan_base_url, c.lan_base);
    EXPECT_EQ(info.lan_bridge_url, c.lan_base ? std::optional(*c.lan_base + "/v1") : std::nullopt);
    EXPECT_EQ(info.tls_enabled, c.tls);
    EXPECT_TRUE(info.tls_available);
    // The port comes from the argument, not from the settings, whose server_port is left at its
    // default here.
    EXPECT_EQ(info.effective_port, c.port);
    EXPECT_EQ(info.serve_on_lan, c.serve_on_lan);
    // Follows the setting alone: the row with no_lan requires authentication although it has no
    // LAN URL.
    EXPECT_EQ(info.requires_auth, c.serve_on_lan);
    EXPECT_EQ(info.public_hostname, "lumivane.localhost");
  }
}

TEST(NetworkInfo, CertificateNamesSortedOnceEach) {
  const api::network::LanIpSource lan = [] { return std::optional<std::string>("192.168.1.20"); };
  const api::network::LanIpSource lan_is_loopback_name = [] { return std::optional<std::string>("127.0.0.1"); };
  config::Settings s;
  s.public_hostname = "localhost";
  EXPECT_EQ(api::network::cert_hostnames(s, lan),
            (std::vector<std::string>{"127.0.0.1", "localhost", "lumivane.localhost"}));
  s.public_hostname = "";
  // An empty public name is kept as an entry and sorts before all others.
  EXPECT_EQ(api::network::cert_hostnames(s, lan),
            (std::vector<std::string>{"", "127.0.0.1", "localhost", "lumivane.localhost"}));
  s.public_hostname = "panel.example";
  s.serve_on_lan = true;
  EXPECT_EQ(api::network::cert_hostnames(s, lan), (std::vector<std::string>{"127.0.0.1", "192.168.1.20", "localhost",
                                                                            "lumivane.localhost", "panel.example"}));
  // A LAN address equal to a fixed entry is merged with it, too.
  EXPECT_EQ(api::network::cert_hostnames(s, lan_is_loopback_name),
            (std::vector<std::string>{"127.0.0.1", "localhost", "lumivane.localhost", "panel.example"}));
}

TEST(NetworkInfo, LocalLanIpIsADottedNonLoopbackIpv4OrNothing) {
  // Asks the real machine, so the value can't be predicted; only its form is checked, and a
  // machine without such an address skips the test.
  std::optional<std::string> ip = api::network::local_lan_ip();
  if (!ip) GTEST_SKIP() << "no route to the internet here";
  in_addr a{};
  // inet_pton() returns 1 only for a complete dotted IPv4 address; an IPv6 address or a host name
  // gives 0.
  ASSERT_EQ(::inet_pton(AF_INET, ip->c_str(), &a), 1) << *ip;
  EXPECT_FALSE(ip->starts_with("127.")) << *ip;
}

TEST_F(SettingsRoutesTest, NetworkRouteUsesLiveSettingsAndBoundPort) {
  // Differs from the usual 8787, so the URLs in the reply show that the bound port is used.
  state->bound_port.store(8790);
  edit([&](config::Settings& g) {
    g.serve_on_lan = true;
    g.public_hostname = "panel.example";
  });
  routes::RouterOptions options;
  // Replaces the lookup of the machine's address, which makes the exact reply below possible.
  options.lan_ip = [] { return std::optional<std::string>("10.1.2.3"); };
  Response r = call("GET", "/api/network", {}, web::SocketAddr::v4({127, 0, 0, 1}, 1), std::move(options));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"local_base_url":"http://panel.example:8790","bridge_url":"http://panel.example:8790/v1",)"
            R"("loopback_bridge_url":"http://127.0.0.1:8790/v1","lan_base_url":"http://10.1.2.3:8790",)"
            R"("lan_bridge_url":"http://10.1.2.3:8790/v1","tls_enabled":false,"tls_available":true,)"
            R"("effective_port":8790,"serve_on_lan":true,"public_hostname":"panel.example","requires_auth":true})");
}

// Through the real server: the routes are mounted and the peer address reaches the handler.
class SettingsOverServerTest : public ServerTest {};

TEST_F(SettingsOverServerTest, LoopbackClientSeesTokensAndTheBoundPort) {
  // Set before the server starts, so that it never works with the settings of the user running the
  // test.
  ScopedEnv config_home("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  settings.ollama_enabled = false;
  settings.lmstudio_enabled = false;
  settings.lmstudio_token = "lm-secret";
  start_server();
  auto r = get("/api/settings");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The unredacted token shows that the handler was given the client's real address; for a peer
  // not known as loopback this would be null.
  EXPECT_EQ(json::parse(r->body)["lmstudio_token"], "lm-secret");
  auto n = get("/api/network");
  ASSERT_TRUE(n);
  // `port` is the one the test client connects to, so the route must report the actual listener.
  EXPECT_EQ(json::parse(n->body)["effective_port"], port);
  EXPECT_EQ(json::parse(n->body)["local_base_url"], "http://lumivane.localhost:" + std::to_string(port));
}

}  // namespace
}  // namespace lumivane::api::testing

// The dashboard's usage reports through the real server (its router, gate and cross-origin
// layer), with a fake collector on loopback receiving what leaves.
#include "shell/telemetry_routes.hpp"

#include <gtest/gtest.h>

#include "api/server.hpp"
#include "harness/raw_http.hpp"
#include "shell_fixture.hpp"

namespace lumivane::shell_testing {
namespace {

using lumivane::testing::HeaderList;
using lumivane::testing::RawConnection;
using lumivane::testing::RawResponse;
using shell::telemetry::Telemetry;

// Raw HTTP posts go to a server running on the test's own runtime, and three things are checked:
// the reply, the activity record and what reached the fake collector. The test and the route
// handlers share one Telemetry object, so the record can be read directly. Settings have to be
// edited before the state is created from them; later changes go through the live settings on the
// runtime thread. The last test first calls the application without a socket, so that it can
// choose the peer's address.
constexpr const char* kId = "0b7e4a1c-3f5e-4c2d-9a8b-1c2d3e4f5a6b";
constexpr const char* kSite = "6f1d3c2a-9b8e-4d7c-a6b5-4e3f2a1b0c9d";
// Opens the 422 replies, given for JSON that parses but does not fit the report. Broken JSON gets
// 400 and a different prefix.
constexpr const char* kJsonPrefix = "Failed to deserialize the JSON body into the target type: ";

// These members are destroyed before the runtime in the base class, which holds because TearDown
// has already stopped the runtime by then.
class TelemetryRoutes : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    collector_peer.on("POST", "/api/send").json(200, R"({"ok":true})");
    // Port 0 lets the system pick a free one; start_server reads back which.
    settings.server_port = 0;
    settings.api_token = "0b7e4a1c-3f5e-4c2d-9a8b-000000000000";
    write_text(tmp.path() / "ui" / "index.html", "<!doctype html>");
    // The manual clock moves only when a test advances it, so activity times can be compared for
    // equality.
    telemetry = std::make_shared<Telemetry>(
        kId, shell::telemetry::Collector{collector_peer.url() + "/api/send", "lumivane-test", kSite}, clock);
  }

  // Builds the state from `settings` as they stand at the call, so a test makes its edits first.
  void start_server() {
    make_state(settings);
    api::StartHooks hooks;
    hooks.static_dir = tmp.path() / "ui";
    api::StartResult r =
        run(api::start(state, web::Router{}, shell::telemetry_routes::router(state, telemetry), std::move(hooks)));
    ASSERT_TRUE(r) << r.error;
    // With the task registered, TearDown can abort the server before it stops the runtime.
    on_rt([&] { state->tasks.server_task = *r.task; });
    port = static_cast<std::uint16_t>(state->bound_port.load());
  }

  std::optional<RawResponse> post(std::string_view target, HeaderList headers, std::string_view body = {}) {
    // Host is added here, so callers pass only the headers under test. Each call opens a new
    // connection, and an empty result means a failed send or no reply; callers assert on it before
    // reading the response.
    headers.emplace_back("Host", "127.0.0.1");
    RawConnection c("127.0.0.1", port);
    if (!c.send(lumivane::testing::raw_request("POST", target, headers, body))) return std::nullopt;
    return c.read_response();
  }
  std::optional<RawResponse> screen(std::string_view body) {
    return post("/api/telemetry/screen", {{"Content-Type", "application/json"}}, body);
  }

  // The activity record is unchanged since `before`.
  void expect_unchanged(const shell::telemetry::Activity& before) {
    const shell::telemetry::Activity now = telemetry->activity();
    EXPECT_EQ(now.screen_size, before.screen_size);
    EXPECT_EQ(now.current_screen, before.current_screen);
    EXPECT_EQ(now.last_activity, before.last_activity);
  }

  config::Settings settings;
  testing::FakePeer collector_peer;
  runtime::ManualClock clock;
  std::shared_ptr<Telemetry> telemetry;
  std::uint16_t port = 0;
};

TEST_F(TelemetryRoutes, AScreenReportIsAPageViewSentByteForByte) {
  start_server();
  auto r = screen(R"(["/",1512,982])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->header("content-type"));

  // The reply to the page does not show that the report has left, so the collector is waited for
  // separately.
  ASSERT_TRUE(collector_peer.wait_for_requests("/api/send", 1, 10s));
  const testing::RecordedRequest sent = *collector_peer.last("/api/send");
  EXPECT_EQ(sent.method, "POST");
  // A comparison of text, not of parsed JSON: key order and spacing count, and the keys stand in
  // alphabetical order. Width 1512 and height 982 become "1512x982", and "/" gets the title
  // Dashboard.
  EXPECT_EQ(sent.body, std::string(R"({"payload":{"data":{"platform":"Linux","version":"0.1.61"},)"
                                   R"("hostname":"lumivane-test","id":")") +
                           kId +
                           R"(","language":"en-US","screen":"1512x982","title":"Dashboard","url":"/",)"
                           R"("website":")" +
                           kSite + R"("},"type":"event"})");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("user-agent"), shell::telemetry::user_agent());
  EXPECT_TRUE(sent.header("user-agent")->starts_with("Mozilla/5.0 (X11; Linux "));
  EXPECT_TRUE(sent.header("user-agent")->ends_with(") Lumivane/0.1.61"));

  const shell::telemetry::Activity a = telemetry->activity();
  EXPECT_EQ(a.screen_size, "1512x982");
  EXPECT_EQ(a.current_screen, shell::telemetry::kDashboardScreen);
  // The clock has not moved since the fixture was made, so now() is still the moment of the
  // report.
  EXPECT_EQ(a.last_activity, clock.now());

  // The object form, a trailing slash and the Turkish locale.
  on_rt([&] {
    // The shared state belongs to the runtime thread, so the copy, the change and the write back
    // happen in one call there.
    config::Settings s = state->settings.live();
    s.locale = "tr";
    state->settings.set_live(std::move(s));
  });
  // Height comes first and still lands second in "1440x900", since the object form goes by key.
  // The unknown "extra" is ignored, and "/models/" is reported as "/models".
  r = screen(R"({"height":900,"path":"/models/","width":1440,"extra":[1]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  ASSERT_TRUE(collector_peer.wait_for_requests("/api/send", 2, 10s));
  const auto payload = nlohmann::json::parse(collector_peer.last("/api/send")->body)["payload"];
  EXPECT_EQ(payload["url"], "/models");
  EXPECT_EQ(payload["title"], "Models");
  EXPECT_EQ(payload["screen"], "1440x900");
  EXPECT_EQ(payload["language"], "tr-TR");
}

TEST_F(TelemetryRoutes, RefusedBodiesAndUnknownPathsChangeNothing) {
  start_server();
  // Moves the size off its initial 0x0, so that a handler resetting the record would be noticed
  // too.
  telemetry->set_screen_size(1, 2);
  const shell::telemetry::Activity before = telemetry->activity();

  // The body is a valid report, so the content type alone causes the refusal.
  auto r = post("/api/telemetry/screen", {{"Content-Type", "text/plain"}}, R"(["/",1512,982])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
  EXPECT_EQ(r->body, "Expected request with `Content-Type: application/json`");

  r = screen(R"(["/"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  // Column 5 is the closing bracket of the five-character body, where the array ends two elements
  // short.
  EXPECT_EQ(r->body, std::string(kJsonPrefix) +
                         "invalid length 1, expected struct ScreenReport with 3 elements at line 1 column 5");

  // The 422 rows are well-formed JSON with a wrong shape: a fraction even when whole (1512.0), a
  // negative, 4294967296, which is one more than 32 unsigned bits hold, a string, a missing height
  // and a repeated width. The 400 rows are not JSON: text after the value, and an array cut off.
  const std::pair<const char*, int> cases[] = {
      {R"([ "/", 1512.0, 982 ])", 422},
      {R"(["/",-1,982])", 422},
      {R"(["/",1512,4294967296])", 422},
      {R"(["/","1512",982])", 422},
      {R"({"path":"/","width":1})", 422},
      {R"({"path":"/","width":1,"width":2,"height":3})", 422},
      {R"(["/",1,2] x)", 400},
      {R"(["/",1,)", 400},
  };
  for (const auto& [body, status] : cases) {
    r = screen(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, status) << body << " " << r->body;
    EXPECT_TRUE(r->body.starts_with(status == 422 ? kJsonPrefix : "Failed to parse the request body as JSON: "))
        << r->body;
  }

  // Known to the dashboard but not reported: answered, nothing stored or sent.
  for (const char* body : {R"(["/splash",800,600])", R"(["/models/x",800,600])", R"(["/MODELS",800,600])"}) {
    // "/models/x" and "/MODELS" show that a reported path has to match whole and in its case,
    // although a trailing slash is forgiven.
    r = screen(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 204) << body;
    EXPECT_EQ(r->body, "");
  }
  expect_unchanged(before);
  EXPECT_EQ(collector_peer.requests().size(), 0u);
}

TEST_F(TelemetryRoutes, UsageOffStillMovesTheRecordButSendsNothing) {
  // Set before the start, so the server never sees usage reporting switched on until the test does
  // that itself.
  settings.usage_data_enabled = false;
  start_server();
  clock.advance(std::chrono::seconds(3));
  auto r = screen(R"({"path":"/settings","width":1280,"height":800})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  const shell::telemetry::Activity a = telemetry->activity();
  EXPECT_EQ(a.screen_size, "1280x800");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(a.current_screen, (shell::telemetry::Screen{"/settings", "Settings"}));
  EXPECT_EQ(a.last_activity, clock.now());
  // Any later send would come after this one; a tray view proves the collector is reachable.
  on_rt([&] {
    // Reporting is switched on and the tray view sent within one call on the runtime thread.
    config::Settings s = state->settings.live();
    s.usage_data_enabled = true;
    state->settings.set_live(std::move(s));
    shell::telemetry::report_tray_menu(rt.executor(), state, telemetry);
  });
  ASSERT_TRUE(collector_peer.wait_for_requests("/api/send", 1, 10s));
  // Exactly one request, and it is the tray view: the earlier settings view was not held back and
  // sent once reporting came on.
  EXPECT_EQ(collector_peer.requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(collector_peer.requests()[0].body)["payload"]["url"], "/tray-menu");
}

TEST_F(TelemetryRoutes, ActivityTakesAnyBody) {
  start_server();
  // No value until the first report, so the times checked below come from the posts.
  EXPECT_FALSE(telemetry->activity().last_activity);
  const std::pair<HeaderList, std::string> cases[] = {
      {{}, ""},
      {{{"Content-Type", "application/json"}}, "{}"},
      {{{"Content-Type", "text/plain"}}, "not json at all"},
  };
  for (const auto& [headers, body] : cases) {
    // Each round gets a time of its own; with a still clock, a post that was ignored would pass on
    // the time left by the one before.
    clock.advance(std::chrono::seconds(1));
    auto r = post("/api/telemetry/activity", headers, body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 204) << body;
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(telemetry->activity().last_activity, clock.now()) << body;
  }
  // Only a touch: the screen and its size stay.
  EXPECT_EQ(telemetry->activity().screen_size, "0x0");
  // Activity posts stay local, even with usage reporting left at its default.
  EXPECT_EQ(collector_peer.requests().size(), 0u);
  // The routes take POST only.
  RawConnection c("127.0.0.1", port);
  // 405 and not 404: the path is known, the method is refused.
  ASSERT_TRUE(c.send(lumivane::testing::raw_request("GET", "/api/telemetry/activity", {{"Host", "127.0.0.1"}})));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
}

TEST_F(TelemetryRoutes, BehindTheGateAndTheCrossOriginLayer) {
  settings.serve_on_lan = true;
  make_state(settings);
  // The application is built and called directly, because a request over the loopback socket could
  // not carry a network peer's address.
  web::Handler app = api::build_app(state, web::Router{}, shell::telemetry_routes::router(state, telemetry), nullptr,
                                    web::static_files::make_site(tmp.path() / "ui", {}), true);
  const auto call = [&](std::string path, web::Headers headers, std::string body) {
    web::Request req = web::Request::make("POST", std::move(path), std::move(headers), std::move(body));
    // Gives the request a peer on the network, which is what makes the gate ask for a token.
    req.peer = *web::SocketAddr::parse("10.0.0.9:40000");
    return run(app(std::move(req)));
  };
  // A peer on the network without a token: a bare 401 (only the cross-origin layer's headers),
  // and the handlers never run.
  for (const char* path : {"/api/telemetry/screen", "/api/telemetry/activity"}) {
    web::Response res =
        call(path, {{"Host", "10.0.0.2:8787"}, {"Content-Type", "application/json"}}, R"(["/",1512,982])");
    // The body would be a valid screen report, so the 401 owes nothing to its content.
    EXPECT_EQ(res.status, 401) << path;
    EXPECT_EQ(res.body_view(), "") << path;
    EXPECT_FALSE(res.headers.contains("content-type")) << path;
  }
  // Checked after both paths: neither refused request touched the record that the handlers would
  // have updated.
  EXPECT_FALSE(telemetry->activity().last_activity);
  // With the token it passes.
  web::Response res = call("/api/telemetry/activity",
                           {{"Host", "10.0.0.2:8787"}, {"Authorization", "Bearer " + settings.api_token}}, "");
  EXPECT_EQ(res.status, 204);
  // Under /api/ only our own pages get a cross-origin grant, LAN serving or not.
  EXPECT_FALSE(res.headers.contains("access-control-allow-origin"));
  // The same record now has a time, so the request with the token did reach the handler.
  EXPECT_TRUE(telemetry->activity().last_activity);

  // The dashboard in the desktop webview (its own origin) gets the cross-origin headers.
  settings.serve_on_lan = false;
  // Makes a second state from the changed settings and serves it on loopback, where the post below
  // is accepted without a token.
  start_server();
  auto r = post("/api/telemetry/activity", {{"Origin", "lumivane://localhost"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // The grant names the page's own origin and is not a wildcard.
  EXPECT_EQ(r->header("access-control-allow-origin"), "lumivane://localhost");
}

}  // namespace
}  // namespace lumivane::shell_testing

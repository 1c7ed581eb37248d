// Usage telemetry: the screen and language tables, the event's exact text, the heartbeat's
// present/away rule on an injected clock, and the heartbeat task against a fake collector.
#include "shell/telemetry.hpp"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "shell_fixture.hpp"

namespace lumivane::shell_testing {
namespace {

using shell::telemetry::Collector;
using shell::telemetry::Screen;
using shell::telemetry::Telemetry;

constexpr const char* kId = "0b7e4a1c-3f5e-4c2d-9a8b-1c2d3e4f5a6b";
constexpr const char* kSite = "6f1d3c2a-9b8e-4d7c-a6b5-4e3f2a1b0c9d";

Collector collector(std::string endpoint = "") { return Collector{std::move(endpoint), "lumivane-test", kSite}; }

std::string expected_event(std::string_view name, std::string_view language, std::string_view screen,
                           std::string_view title, std::string_view url) {
  std::string named = name.empty() ? "" : R"("name":")" + std::string(name) + R"(",)";
  return R"({"payload":{"data":{"platform":"Linux","version":"0.1.61"},"hostname":"lumivane-test","id":")" +
         std::string(kId) + R"(","language":")" + std::string(language) + R"(",)" + named + R"("screen":")" +
         std::string(screen) + R"(","title":")" + std::string(title) + R"(","url":")" + std::string(url) +
         R"(","website":")" + kSite + R"("},"type":"event"})";
}

TEST(Telemetry, ScreenForPath) {
  const std::pair<const char*, std::optional<Screen>> cases[] = {
      {"/", Screen{"/", "Dashboard"}},
      {"", Screen{"/", "Dashboard"}},
      {"///", Screen{"/", "Dashboard"}},
      {"/models", Screen{"/models", "Models"}},
      {"/models/", Screen{"/models", "Models"}},
      {"/models//", Screen{"/models", "Models"}},
      {"/providers", Screen{"/providers", "Providers"}},
      {"/settings", Screen{"/settings", "Settings"}},
      {"/setup", Screen{"/setup", "Setup"}},
      {"/tray-menu", Screen{"/tray-menu", "Tray menu"}},
      {"/models/x", std::nullopt},
      {"/MODELS", std::nullopt},
      {"models", std::nullopt},
      {"/splash", std::nullopt},
      {"//models", std::nullopt},
  };
  for (const auto& [path, screen] : cases) EXPECT_EQ(shell::telemetry::screen_for_path(path), screen) << path;
}

TEST(Telemetry, LanguageFromLocale) {
  const std::pair<const char*, const char*> cases[] = {
      {"tr", "tr-TR"}, {"tr-TR", "tr-TR"}, {"trx", "tr-TR"}, {"TR", "en-US"}, {"Tr", "en-US"},
      {"t", "en-US"},  {"", "en-US"},      {"en", "en-US"},  {"de", "en-US"},
  };
  for (const auto& [locale, language] : cases)
    EXPECT_EQ(shell::telemetry::language_for_locale(locale), language) << locale;
}

TEST(Telemetry, PlatformTextsTellTheTruth) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(shell::telemetry::platform_name(), "Linux");
  EXPECT_EQ(shell::telemetry::user_agent(), std::string("Mozilla/5.0 (X11; Linux ") + u.machine + ") Lumivane/0.1.61");
}

TEST(Telemetry, EventsAreCompactWithKeysAscendingAndNamedOnlyWhenNamed) {
  runtime::ManualClock clock;
  Telemetry t(kId, collector(), clock);
  t.set_screen_size(1512, 982);
  // A page view has no "name" at all; a named event puts it between "language" and "screen".
  EXPECT_EQ(t.view(shell::telemetry::kDashboardScreen, true, "en"),
            expected_event("", "en-US", "1512x982", "Dashboard", "/"));
  EXPECT_EQ(t.view(shell::telemetry::kTrayMenuScreen, true, "tr"),
            expected_event("", "tr-TR", "1512x982", "Tray menu", "/tray-menu"));
  EXPECT_EQ(t.heartbeat(true, true, "", clock.now()),
            expected_event("heartbeat", "en-US", "1512x982", "Tray menu", "/tray-menu"));
  // Texts are escaped, whatever a build puts in them.
  Telemetry odd(kId, Collector{"", "a\"b", "c"}, clock);
  EXPECT_NE(odd.event(shell::telemetry::kDashboardScreen, "alive", "en", "0x0").find(R"("hostname":"a\"b")"),
            std::string::npos);
}

TEST(Telemetry, HeartbeatNamesPresenceByWholeSecondsOfIdleness) {
  using namespace std::chrono;
  runtime::ManualClock clock;
  Telemetry t(kId, collector(), clock);
  const auto name_of = [&](bool visible, runtime::Clock::time_point now) -> std::string {
    std::optional<std::string> e = t.heartbeat(true, visible, "en", now);
    if (!e) return "none";
    return nlohmann::json::parse(*e)["payload"].value("name", "missing");
  };
  // Nothing visible and no activity ever: away.
  EXPECT_EQ(name_of(false, clock.now()), "alive");
  // A visible window means present, however long the user has been idle.
  EXPECT_EQ(name_of(true, clock.now()), "heartbeat");
  t.touch();
  const auto touched = clock.now();
  EXPECT_EQ(name_of(true, touched + hours(1)), "heartbeat");
  // Hidden or minimised windows: present for 59.9 s after the last activity, away from 60 s.
  EXPECT_EQ(name_of(false, touched + milliseconds(59'900)), "heartbeat");
  EXPECT_EQ(name_of(false, touched + seconds(60)), "alive");
  // Sending off: no event, and the record is left alone.
  EXPECT_EQ(t.heartbeat(false, true, "en", touched), std::nullopt);
  EXPECT_EQ(t.activity().last_activity, touched);
}

TEST(Telemetry, PageViewsMoveTheRecordEvenWhenSendingIsOff) {
  runtime::ManualClock clock;
  Telemetry t(kId, collector(), clock);
  EXPECT_EQ(t.activity().current_screen, shell::telemetry::kDashboardScreen);
  EXPECT_EQ(t.activity().screen_size, "0x0");
  EXPECT_FALSE(t.activity().last_activity);
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(t.view(Screen{"/models", "Models"}, false, "en"), std::nullopt);
  EXPECT_EQ(t.activity().current_screen, (Screen{"/models", "Models"}));
  EXPECT_EQ(t.activity().last_activity, clock.now());
  // Switched on later, the next heartbeat names the screen last viewed.
  std::optional<std::string> e = t.heartbeat(true, false, "en", clock.now());
  ASSERT_TRUE(e);
  EXPECT_EQ(nlohmann::json::parse(*e)["payload"]["url"], "/models");
}

TEST(Telemetry, TheDefaultBuildHasNoCollector) {
  if (!shell::telemetry::build_collector().endpoint.empty()) GTEST_SKIP() << "this build names a collector";
  Telemetry t(kId);
  EXPECT_EQ(t.endpoint(), "");
  EXPECT_FALSE(t.has_client());
  runtime::Runtime rt;
  rt.start();
  rt.block_on(t.post(expected_event("", "en-US", "0x0", "Dashboard", "/")));  // completes at once, sends nothing
  rt.stop();
}

// ---- the heartbeat task ---------------------------------------------------------------------

class Heartbeat : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    collector_peer.on("POST", "/api/send").json(200, R"({"ok":true})");
    make_state(config::Settings{});
    telemetry = std::make_shared<Telemetry>(kId, collector(collector_peer.url() + "/api/send"), clock);
  }
  void TearDown() override {
    if (task.valid()) task.abort();
    ShellTest::TearDown();
  }

  void start() {
    task = shell::telemetry::spawn_heartbeat(rt.executor(), app, state, telemetry);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }

  // One period on, and the task asleep again (its send, if any, done).
  void next_tick() {
    clock.advance(shell::telemetry::kHeartbeatPeriod);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }

  // The payloads the collector received, in order.
  std::vector<nlohmann::json> payloads() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : collector_peer.requests()) out.push_back(nlohmann::json::parse(r.body)["payload"]);
    return out;
  }
  std::string last_name() const {
    auto p = payloads();
    return p.empty() ? "none" : p.back().value("name", "missing");
  }

  void set_usage(bool on) {
    on_rt([&] {
      config::Settings s = state->settings.live();
      s.usage_data_enabled = on;
      state->settings.set_live(std::move(s));
    });
  }

  testing::FakePeer collector_peer;
  runtime::ManualClock clock;
  std::shared_ptr<Telemetry> telemetry;
  runtime::TaskHandle task;
};

TEST_F(Heartbeat, FirstAfterAMinuteThenEveryMinuteWithPresenceFromTheWindows) {
  app->set_monitors(std::vector<platform::Monitor>{
      {"side", {0, 0, 1920, 1080}, {}, 1, false},
      {"laptop", {0, 0, 2880, 1800}, {}, 2, true},
  });
  start();
  EXPECT_EQ(telemetry->activity().screen_size, "1440x900");
  clock.advance(std::chrono::milliseconds(59'999));
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(collector_peer.requests().size(), 0u);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_EQ(collector_peer.requests().size(), 1u);
  // No window and no activity ever: the application merely runs.
  EXPECT_EQ(last_name(), "alive");
  EXPECT_EQ(payloads()[0]["screen"], "1440x900");
  EXPECT_EQ(collector_peer.requests()[0].header("user-agent"), shell::telemetry::user_agent());

  // The main window shown: present, however long the user has been idle.
  platform::WindowConfig main;
  main.label = "main";
  main.url = "http://127.0.0.1:1/";
  main.visible = true;
  ASSERT_TRUE(app->create_window(main, nullptr));
  for (int i = 0; i < 60; ++i) next_tick();
  EXPECT_EQ(collector_peer.requests().size(), 61u);
  EXPECT_EQ(last_name(), "heartbeat");

  // Minimised: away once the user has been idle for a minute (the touch falls on a tick).
  ASSERT_TRUE(app->set_minimized("main", true));
  telemetry->touch();
  next_tick();
  EXPECT_EQ(last_name(), "alive");
  // Shown again: present.
  ASSERT_TRUE(app->show_window("main"));
  next_tick();
  EXPECT_EQ(last_name(), "heartbeat");
}

TEST_F(Heartbeat, UsageOffSendsNothingAndOnAgainNamesTheLastScreen) {
  start();
  set_usage(false);
  next_tick();
  // A page view while off still moves the record.
  on_rt([&] { shell::telemetry::report_tray_menu(rt.executor(), state, telemetry); });
  next_tick();
  EXPECT_EQ(collector_peer.requests().size(), 0u);
  EXPECT_EQ(telemetry->activity().current_screen, shell::telemetry::kTrayMenuScreen);

  set_usage(true);
  next_tick();
  ASSERT_EQ(collector_peer.requests().size(), 1u);
  EXPECT_EQ(payloads()[0]["url"], "/tray-menu");
  EXPECT_EQ(payloads()[0]["title"], "Tray menu");
  // The tray view was 120 s ago and nothing is shown: away.
  EXPECT_EQ(payloads()[0]["name"], "alive");
}

TEST_F(Heartbeat, TrayMenuViewsLeaveInTheirOwnTask) {
  app->set_monitors(std::vector<platform::Monitor>{{"hidpi", {0, 0, 1366, 768}, {}, 1.5, true}});
  start();
  EXPECT_EQ(telemetry->activity().screen_size, "911x512");
  on_rt([&] { shell::telemetry::report_tray_menu(rt.executor(), state, telemetry); });
  ASSERT_TRUE(collector_peer.wait_for_requests("/api/send", 1, 10s));
  auto p = payloads();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_FALSE(p[0].contains("name"));
  EXPECT_EQ(p[0]["url"], "/tray-menu");
  // Without a telemetry object nothing happens.
  on_rt([&] { shell::telemetry::report_tray_menu(rt.executor(), state, nullptr); });
}

TEST_F(Heartbeat, NoDisplayKeepsTheSizeAndAnUnreachableCollectorChangesNothing) {
  app->set_monitors(std::vector<platform::Monitor>{{"broken", {0, 0, 1920, 1080}, {}, 0, true}});
  telemetry = std::make_shared<Telemetry>(
      kId, collector("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/api/send"), clock);
  start();
  EXPECT_EQ(telemetry->activity().screen_size, "0x0");
  next_tick();
  next_tick();  // the task goes on after a failed send
  EXPECT_FALSE(task.finished());
}

}  // namespace
}  // namespace lumivane::shell_testing

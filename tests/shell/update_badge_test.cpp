// The update check's schedule on a fake clock, the badge drawn into the tray icon to the pixel,
// the event to pages and the launcher-entry signal on a private session bus, against a fake
// release server.
#include "shell/update_badge.hpp"

#include <gio/gio.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "appcontext/app_config.hpp"
#include "shell/launcher_entry.hpp"
#include "shell/tray.hpp"
#include "shell_fixture.hpp"
#include "support/log.hpp"

namespace lumivane::shell_testing {
namespace {

namespace badge = shell::update_badge;

// Path of the release document on the fake server; each test routes its answer here and counts
// requests by the same path.
constexpr const char* kReleasePath = "/lumivane/releases/latest.json";

// The embedded tray icon, as the badge starts from it.
platform::TrayImage tray_icon() {
  auto image = shell::tray::tray_icon_image();
  // An EXPECT and not an ASSERT, because ASSERT macros return without a value and this function
  // returns an image. On failure the caller gets an empty image, which the size checks of the dot
  // test reject.
  EXPECT_TRUE(image);
  return image ? *image : platform::TrayImage{};
}

// The icon the headless platform holds for the tray.
std::string held_icon(const platform::HeadlessApp& app) {
  // A missing tray gives an empty string, so comparing with a real icon fails as an ordinary
  // expectation instead of dereferencing an empty result.
  auto tray = app.tray(badge::kTrayId);
  return tray ? tray->icon.rgba : std::string();
}

// Builds the release document with the same entry for both Linux architectures, so the answer
// suits the machine whether it is x86_64 or aarch64. The tests vary the version alone: 0.1.62 is
// newer than the fixture's 0.1.61, while 0.1.61 is not.
std::string release(std::string_view version) {
  nlohmann::json j;
  j["version"] = version;
  j["platforms"]["linux-x86_64"] = {{"url", "http://127.0.0.1/a.tar"}, {"signature", "c2ln"}};
  j["platforms"]["linux-aarch64"] = {{"url", "http://127.0.0.1/a.tar"}, {"signature", "c2ln"}};
  return j.dump();
}

// Receives launcher-entry signals on a bus of the test's own.
class LauncherListener {
 public:
  explicit LauncherListener(const std::string& address) {
    context_ = g_main_context_new();
    // GDBus delivers a subscription's callbacks in the context that was the thread default when
    // subscribing. With a private context, on_signal runs when this object iterates it, on the
    // test's thread, so the signals vector needs no lock.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    // The message-bus flag makes GDBus say hello to the bus and get a unique name. Without it the
    // connection would be treated as peer to peer, and the bus would not route signals to it.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(connection_, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    if (connection_) {
      // Null sender, path and first argument match any value, so the interface and member names
      // alone select the signal. The callback gets a raw pointer to this object, which is why the
      // destructor must unsubscribe.
      subscription_ = g_dbus_connection_signal_subscribe(connection_, nullptr, "com.canonical.Unity.LauncherEntry",
                                                         "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         &LauncherListener::on_signal, this, nullptr);
      // A round trip: the bus has taken the match rule before anything is sent.
      GVariant* id = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (id) g_variant_unref(id);
    }
    // Undoes the push on the same thread. From here on the context makes progress when wait_for or
    // the destructor iterates it.
    g_main_context_pop_thread_default(context_);
  }
  ~LauncherListener() {
    if (connection_) {
      g_dbus_connection_signal_unsubscribe(connection_, subscription_);
      g_object_unref(connection_);
    }
    // Runs what is still queued without blocking, so that work GDBus left in this context is
    // finished and released before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }

  struct Signal {
    std::string uri;
    // A lookup of a missing key leaves its target unchanged, so -1 tells a signal without a count
    // from one that sends 0, as the withdrawal does.
    std::int64_t count = -1;
    bool visible = false;
  };

  // Signals pile up over the listener's life, so n is a total and not a number of new ones: the
  // first badge waits for 1, its clearing for 2. The loop polls without blocking, sleeping 5 ms
  // when nothing was ready, so that the deadline holds even if no signal comes.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (signals.size() < n && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return signals.size() >= n;
  }

  std::vector<Signal> signals;

 private:
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                        gpointer self) {
    Signal s;
    const char* uri = nullptr;
    GVariant* props = nullptr;
    // In this format &s borrows the string from params, so it is copied into the Signal, while
    // @a{sv} hands over a reference to the dictionary that has to be released below.
    g_variant_get(params, "(&s@a{sv})", &uri, &props);
    s.uri = uri;
    g_variant_lookup(props, "count", "x", &s.count);
    // GLib writes a gboolean, which is an int, for the type b. Passing the address of the one-byte
    // C++ bool would let it write past the field.
    gboolean visible = FALSE;
    g_variant_lookup(props, "count-visible", "b", &visible);
    s.visible = visible;
    g_variant_unref(props);
    static_cast<LauncherListener*>(self)->signals.push_back(s);
  }

  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint subscription_ = 0;
};

// Wires the badge code to controllable parts: a manual clock, a fake release server, a headless
// app with a window and a tray, and a launcher callback that records its labels. SetUp stores
// these in the shared memory as the environment, which has to happen before a check runs. TearDown
// stops the runtime while the clock, peer and app its tasks use are still alive.
class UpdateBadgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    platform::WindowConfig main;
    main.label = "main";
    main.url = "http://127.0.0.1/";
    (void)app->create_window(main, nullptr);
    platform::TrayConfig tray;
    // The same id is passed to the checks; apply with another id sets no icon.
    tray.id = std::string(badge::kTrayId);
    tray.icon = tray_icon();
    ASSERT_TRUE(app->create_tray(tray));
    auto env = std::make_shared<badge::Environment>();
    env->executor = rt.executor();
    // A plain pointer to the fixture's clock, so the clock must outlive the work that the
    // environment starts.
    env->clock = &clock;
    updater::Config config;
    config.endpoint = peer.url() + kReleasePath;
    config.pubkey = "configured";
    config.current_version = "0.1.61";
    auto the_updater = std::make_shared<const updater::Updater>(config);
    env->updater = [the_updater]() -> support::Result<std::shared_ptr<const updater::Updater>> { return the_updater; };
    // Records each label even when no launcher entry exists, so tests without a bus can still
    // assert that nothing was shown. With an entry, a label becomes the count 1 and no label
    // becomes no count, which arrives on the bus as 0 and not visible. The lock covers the list
    // and the launcher call together.
    env->launcher_badge = [this](std::optional<std::string> label) {
      std::lock_guard lock(mutex);
      badges.push_back(label);
      if (launcher) launcher->update(label ? std::optional<std::int64_t>(1) : std::nullopt);
    };
    badge::set_environment(*memory, env);
  }
  void TearDown() override { rt.stop(); }

  // Blocks until the check has ended, so the tests can read memory, events and icons straight
  // afterwards without polling.
  void check() { rt.block_on(badge::check_once(app, memory, std::string(badge::kTrayId))); }
  std::size_t emits() const { return app->calls("emit").size(); }
  // Counts icon changes on an existing tray. Creating the tray in SetUp does not add to it, so the
  // first badge makes it 1.
  std::size_t icon_sets() const { return app->calls("tray_icon").size(); }

  runtime::Runtime rt;
  runtime::ManualClock clock;
  testing::FakePeer peer;
  std::shared_ptr<platform::HeadlessApp> app = std::make_shared<platform::HeadlessApp>();
  shell::SharedMemory memory = std::make_shared<shell::Memory>();
  std::mutex mutex;
  std::vector<std::optional<std::string>> badges;
  std::unique_ptr<shell::LauncherEntry> launcher;
};

// Compares the four bytes of an RGBA pixel with the opaque dot colour. Alpha is included, so a
// half-transparent edge pixel would not count as dot.
bool is_dot(const std::uint8_t* p) { return p[0] == 0xFF && p[1] == 0x3B && p[2] == 0x30 && p[3] == 0xFF; }

TEST(UpdateBadge, DotDrawnIntoTheIconIsExactlyThePartsFigures) {
  const platform::TrayImage icon = tray_icon();
  ASSERT_EQ(icon.width, 64);
  ASSERT_EQ(icon.rgba.size(), 64u * 64u * 4u);
  // On the icon made opaque every ring pixel shows as a pixel whose alpha went to 0.
  platform::TrayImage opaque = icon;
  // Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4. Without this
  // copy, a cleared ring pixel could not be told from a place where the icon is transparent
  // anyway.
  for (std::size_t i = 3; i < opaque.rgba.size(); i += 4) opaque.rgba[i] = static_cast<char>(0xFF);
  badge::draw_dot(opaque);
  platform::TrayImage badged = icon;
  badge::draw_dot(badged);

  std::size_t dots = 0;
  std::size_t rings = 0;
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      // Rows follow one another without padding, four bytes a pixel: x = 32, y = 1 gives (64 + 32)
      // * 4 = 384.
      const std::size_t i = (y * 64 + x) * 4;
      const auto* mark = reinterpret_cast<const std::uint8_t*>(&opaque.rgba[i]);
      const auto* got = reinterpret_cast<const std::uint8_t*>(&badged.rgba[i]);
      const auto* was = reinterpret_cast<const std::uint8_t*>(&icon.rgba[i]);
      const bool dot = is_dot(mark);
      const bool ring = !dot && mark[3] == 0;
      dots += dot;
      rings += ring;
      if (dot || ring) {
        // Dot and ring must stay within the upper right quarter, columns 32 to 63 and rows 0 to
        // 31.
        EXPECT_TRUE(x >= 32 && y <= 31) << x << "," << y;
      }
      if (dot) {
        EXPECT_TRUE(is_dot(got)) << x << "," << y;
      } else if (ring) {
        // The ring cuts a gap by clearing alpha alone; the three colour bytes must stay as they
        // were in the icon.
        EXPECT_EQ(got[3], 0) << x << "," << y;
        EXPECT_TRUE(std::equal(got, got + 3, was)) << x << "," << y;
      } else {
        EXPECT_TRUE(std::equal(got, got + 4, was)) << x << "," << y;
      }
    }
  }
  // The exact counts pin the shape: 524 + 288 = 812 of the quarter's 1024 pixels are touched. A
  // radius or centre that is slightly off would pass the checks above but change these sums.
  EXPECT_EQ(dots, 524u);
  EXPECT_EQ(rings, 288u);
}

TEST_F(UpdateBadgeTest, ANewerReleaseBadgesEverythingAndItsWithdrawalClearsIt) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  const std::string address = g_test_dbus_get_bus_address(bus);
  {
    // Subscribes before the first check, since a bus does not replay signals to late listeners.
    // The block ends its life before the bus is shut down.
    LauncherListener listener(address);
    launcher = std::make_unique<shell::LauncherEntry>(address);

    peer.on("GET", kReleasePath).json(200, release("0.1.62"));
    check();
    EXPECT_EQ(memory->available_version.get(), "0.1.62");
    const auto events = app->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "update-available");
    // The payload is JSON text, so the version carries its quotes.
    EXPECT_EQ(events[0].payload, R"("0.1.62")");
    EXPECT_EQ(app->badge_label(), "1");
    ASSERT_EQ(icon_sets(), 1u);
    platform::TrayImage expected = tray_icon();
    badge::draw_dot(expected);
    EXPECT_EQ(held_icon(*app), expected.rgba);
    EXPECT_TRUE(app->tray(badge::kTrayId)->icon.is_template);
    ASSERT_TRUE(listener.wait_for(1));
    EXPECT_EQ(listener.signals[0].uri, "application://com.kestrelmoor.lumivane.desktop");
    EXPECT_EQ(listener.signals[0].count, 1);
    EXPECT_TRUE(listener.signals[0].visible);

    // The release is withdrawn: the plain icon, no badge, no event.
    peer.on("GET", kReleasePath).json(200, release("0.1.61"));
    // The server now names 0.1.61, the running version, so nothing is newer and the stored 0.1.62
    // has to be cleared.
    check();
    EXPECT_EQ(memory->available_version.get(), std::nullopt);
    // The event list is cumulative: still one entry means that the withdrawal sent none.
    EXPECT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->badge_label(), std::nullopt);
    ASSERT_EQ(icon_sets(), 2u);
    EXPECT_EQ(held_icon(*app), tray_icon().rgba);
    ASSERT_TRUE(listener.wait_for(2));
    EXPECT_EQ(listener.signals[1].count, 0);
    EXPECT_FALSE(listener.signals[1].visible);
    // The entry is a fixture member and would outlive this block, so it is dropped by hand to let
    // go of the bus before the bus goes down.
    launcher.reset();
  }
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

TEST_F(UpdateBadgeTest, ApplyWithoutTrayIconOrWindowShowsWhatItCan) {
  memory->available_version.set("0.1.70");
  auto bare = std::make_shared<platform::HeadlessApp>();
  // Called directly with an app that has neither tray nor window, so no check or server is
  // involved; the version comes from memory.
  badge::apply(*bare, *memory, "another-tray");
  // The event goes out; no icon for an unknown tray; without a window the badge stays as it was.
  ASSERT_EQ(bare->events().size(), 1u);
  EXPECT_EQ(bare->events()[0].payload, R"("0.1.70")");
  EXPECT_TRUE(bare->calls("tray_icon").empty());
  EXPECT_TRUE(bare->calls("badge").empty());
  // The environment in memory still has its launcher callback, so the empty list shows that apply
  // did not call it.
  EXPECT_TRUE(badges.empty());
}

TEST_F(UpdateBadgeTest, AFailedCheckIsOnlyADebugLine) {
  // A version from an earlier check is put in place, so the expectations below can show that a
  // failure leaves it alone.
  memory->available_version.set("0.1.62");
  peer.on("GET", kReleasePath).json(500, "{}");
  {
    // The first check is captured at info level, where it must leave no record; the same check is
    // then repeated under a debug capture, which shows that the message does exist.
    support::LogCapture info("info");
    check();
    EXPECT_TRUE(info.records().empty());
  }
  support::LogCapture debug("debug");
  check();
  EXPECT_TRUE(debug.contains(support::LogLevel::Debug,
                             "update check failed: could not fetch the release json: the endpoint answered 500"));
  EXPECT_EQ(memory->available_version.get(), "0.1.62");
  EXPECT_EQ(emits(), 0u);
  EXPECT_EQ(icon_sets(), 0u);
  EXPECT_TRUE(badges.empty());
  EXPECT_TRUE(app->calls("badge").empty());
  // A failed check still records its time, so it counts when the age of the last check is judged.
  EXPECT_EQ(memory->last_update_check.get(), clock.now());

  // An updater that cannot be had is the same kind of failure.
  auto env = std::make_shared<badge::Environment>(*badge::environment(*memory));
  // The environment is a copy of the current one with just the updater source replaced, so
  // executor, clock and launcher callback stay the same.
  env->updater = []() -> support::Result<std::shared_ptr<const updater::Updater>> {
    return support::fail("broken updater configuration");
  };
  badge::set_environment(*memory, env);
  check();
  EXPECT_TRUE(debug.contains(support::LogLevel::Debug, "update check failed: broken updater configuration"));
}

TEST_F(UpdateBadgeTest, OpeningTheTrayMenuChecksOnlyWhenTheLastCheckIsAMinuteOld) {
  peer.on("GET", kReleasePath).json(200, release("0.1.61"));
  // Never checked: a check.
  auto first = badge::check_if_stale(app, memory, std::string(badge::kTrayId));
  ASSERT_TRUE(first);
  // Waits for the started check to end, so that the request is counted and the time recorded
  // before the clock moves.
  rt.block_on(first->join());
  EXPECT_EQ(peer.count(kReleasePath), 1u);

  // The limit is inclusive: 59.9 s after the last check yields no task, and another 0.1 s, exactly
  // 60 s, starts one.
  clock.advance(59'900ms);
  EXPECT_FALSE(badge::check_if_stale(app, memory, std::string(badge::kTrayId)));
  clock.advance(100ms);
  auto second = badge::check_if_stale(app, memory, std::string(badge::kTrayId));
  ASSERT_TRUE(second);
  rt.block_on(second->join());
  EXPECT_EQ(peer.count(kReleasePath), 2u);
}

TEST_F(UpdateBadgeTest, ThePeriodicCheckerRunsAt15sThen600sAfterEachCheckEnds) {
  // The first check's answer waits until the test has moved the clock on by 5 s.
  struct Gate {
    // The handler sets arrived when the first request comes in, and the test sets open to let its
    // answer go. Declaration order matters, because opened takes its future from open while the
    // struct is being initialised.
    std::promise<void> arrived, open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> first{true};
  };
  // Shared with the handler, which the fixture's peer keeps after this function's locals are gone.
  auto gate = std::make_shared<Gate>();
  peer.on("GET", kReleasePath).handle([gate, body = release("0.1.62")](const testing::RecordedRequest&) {
    // The exchange lets one request through this branch. The second request must skip it, since
    // setting a promise twice throws.
    if (gate->first.exchange(false)) {
      gate->arrived.set_value();
      // Bounded, so that a test that stops early does not leave the server waiting for good.
      gate->opened.wait_for(10s);
    }
    return testing::Reply::json(200, body);
  });
  const auto start = clock.now();
  runtime::TaskHandle checker = badge::spawn_checker(app, memory, std::string(badge::kTrayId));
  // The clock may be moved once the checker sleeps on it. Advancing earlier would make its 15 s
  // count from a later moment and spoil the sums below.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(14'900ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(100ms);
  // The check is under way; it takes 5 s of the clock's time before it ends.
  ASSERT_EQ(gate->arrived.get_future().wait_for(5s), std::future_status::ready);
  // The recorded time is that of the check's start, 15 s, and is set while the answer is still
  // held back.
  EXPECT_EQ(memory->last_update_check.get(), start + 15s);
  clock.advance(5s);
  gate->open.set_value();
  // The checker sleeps again once the check has ended, at 20 s on the clock. The next one is
  // therefore due at 20 + 600 = 620 s; counted from the check's start it would be 615 s, and the
  // step to 619.9 s would already have woken it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(memory->available_version.get(), "0.1.62");
  clock.advance(599'900ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(peer.count(kReleasePath), 1u);
  clock.advance(100ms);
  ASSERT_TRUE(peer.wait_for_requests(kReleasePath, 2, 5s));
  EXPECT_EQ(memory->last_update_check.get(), start + 620s);
  // The checker loops on, so it is aborted and then joined to be sure that it has ended before the
  // fixture is taken down.
  checker.abort();
  rt.block_on(checker.join());
}

TEST(UpdateBadgeDefaultBuild, TheCheckFailsNamingTheEndpoint) {
  if (!appcontext::updater().endpoints.empty()) GTEST_SKIP() << "this build has an update endpoint";
  runtime::Runtime rt;
  rt.start();
  // Uses the configuration the build itself yields instead of the fixture's, so this covers the
  // case of no endpoint at all; the failure comes back as an error value.
  const updater::Updater u(badge::build_updater_config());
  auto r = rt.block_on(u.check());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update endpoint not configured");
}

}  // namespace
}  // namespace lumivane::shell_testing

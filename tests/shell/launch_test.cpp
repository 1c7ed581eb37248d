// Page and browser addresses, the main window's size rule and the launch memory.
#include "shell/launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/server.hpp"
#include "runtime/task.hpp"
#include "shell_fixture.hpp"

namespace lumivane::shell_testing {
namespace {

// The scheme is the one the listener serves; the scheme's default port is left out.
TEST(PageAddresses, FollowSchemePortAndQueryRules) {
  // Port 443 is left out only with TLS and port 80 only without it, so {false, 443} and {true, 80}
  // keep theirs. The version joins with "?" or, when the path already has a query as in
  // "/models?tab=x", with "&".
  struct Case {
    bool tls;
    std::uint16_t port;
    const char* path;
    const char* expected;
  } cases[] = {
      {false, 8787, "/", "http://127.0.0.1:8787/?v=0.1.61"},
      {true, 443, "/settings", "https://127.0.0.1/settings?v=0.1.61"},
      {false, 443, "/", "http://127.0.0.1:443/?v=0.1.61"},
      {false, 80, "/", "http://127.0.0.1/?v=0.1.61"},
      {true, 80, "/", "https://127.0.0.1:80/?v=0.1.61"},
      {false, 8787, "/models?tab=x", "http://127.0.0.1:8787/models?tab=x&v=0.1.61"},
      {false, 8787, "/tray-menu", "http://127.0.0.1:8787/tray-menu?v=0.1.61"},
  };
  for (const Case& c : cases) {
    config::Settings s;
    s.tls_enabled = c.tls;
    EXPECT_EQ(shell::launch::app_page_url(s, c.port, c.path, true), c.expected) << c.path << " " << c.port;
  }
}

TEST(PageAddresses, WithoutDashboardFilesUseTheDevelopmentServer) {
  ScopedEnv url("DEV_FRONTEND_URL", std::nullopt);
  config::Settings s;
  // TLS is on, yet the addresses below stay http and ignore port 8787: both settings concern the
  // program's own listener, not the development server.
  s.tls_enabled = true;
  {
    // Lives only in this block, so that the default port 1420 is checked before another one is
    // set.
    ScopedEnv port("DEV_FRONTEND_PORT", std::nullopt);
    EXPECT_EQ(shell::launch::dev_base_url(), "http://localhost:1420");
    EXPECT_EQ(shell::launch::app_page_url(s, 8787, "/", false), "http://localhost:1420/");
  }
  ScopedEnv port("DEV_FRONTEND_PORT", "5173");
  EXPECT_EQ(shell::launch::app_page_url(s, 8787, "/", false), "http://localhost:5173/");
  EXPECT_EQ(shell::launch::app_page_url(s, 8787, "/tray-menu", false), "http://localhost:5173/tray-menu");
  // A full address wins over the port, which is still set to 5173 here.
  ScopedEnv url2("DEV_FRONTEND_URL", "http://10.0.0.5:3000");
  EXPECT_EQ(shell::launch::dev_base_url(), "http://10.0.0.5:3000");
  // These bytes are not valid UTF-8. The value is treated as if it were unset, so the address
  // falls back to localhost with the port from above.
  ScopedEnv bad("DEV_FRONTEND_URL", "\xff\xfe");
  EXPECT_EQ(shell::launch::dev_base_url(), "http://localhost:5173");
}

// Without the dashboard's files the main window goes to the development server only when one
// is named; otherwise it shows a local page that says what is missing.
TEST(PageAddresses, WithoutDashboardFilesTheMainWindowNeedsANamedDevelopmentServer) {
#ifdef LUMIVANE_DEVELOPMENT_BUILD
  GTEST_SKIP() << "a development build always falls back to the development server";
#endif
  config::Settings s;
  ScopedEnv url("DEV_FRONTEND_URL", std::nullopt);
  // Held in an optional so that it can be replaced later. emplace() destroys the old guard before
  // it makes the new one, so the old one's restoring cannot undo the new value.
  std::optional<ScopedEnv> port{std::in_place, "DEV_FRONTEND_PORT", std::nullopt};
  shell::launch::MainPage page = shell::launch::main_page(shell::launch::ServerStart{}, s, 8787, "/", false);
  ASSERT_TRUE(page.html);
  EXPECT_THAT(*page.html, ::testing::HasSubstr("The dashboard is missing"));
  // With the dashboard's files there, the same call gives the address of the program's own server.
  EXPECT_EQ(shell::launch::main_page(shell::launch::ServerStart{}, s, 8787, "/", true).url,
            "http://127.0.0.1:8787/?v=0.1.61");

  port.emplace("DEV_FRONTEND_PORT", "5173");
  page = shell::launch::main_page(shell::launch::ServerStart{}, s, 8787, "/models", false);
  EXPECT_FALSE(page.html);
  EXPECT_EQ(page.url, "http://localhost:5173/models");
}

TEST(PageAddresses, TrayMenuAddressIsNoneWhenItDoesNotParse) {
  config::Settings s;
  // Text that is no address must give none, rather than a tray window that points nowhere.
  ScopedEnv url("DEV_FRONTEND_URL", "not a url");
  if (api::static_available()) GTEST_SKIP() << "the dashboard is built here; the development server is not used";
  EXPECT_EQ(shell::launch::tray_menu_webview_url(s, 8787), std::nullopt);
  ScopedEnv good("DEV_FRONTEND_URL", "http://localhost:5173");
  EXPECT_EQ(shell::launch::tray_menu_webview_url(s, 8787), "http://localhost:5173/tray-menu");
}

TEST(BrowserAddress, UsesThePublicHostNameWithoutPathOrVersion) {
  config::Settings s;
  s.public_hostname = "localhost";
  EXPECT_EQ(shell::launch::browser_url(s, 8787), "http://localhost:8787");
  s.tls_enabled = true;
  EXPECT_EQ(shell::launch::browser_url(s, 443), "https://localhost");  // the default port is left out
  s.public_hostname = config::default_public_hostname();
  EXPECT_EQ(shell::launch::browser_url(s, 8443), "https://lumivane.localhost:8443");
}

TEST(MainWindowSize, EachDimensionFallsBackOnItsOwn) {
  struct Case {
    double w, h;
    shell::launch::WindowSize expected;
  } cases[] = {
      {1023.9, 800, {1600, 800}}, {1024, 640, {1024, 640}}, {1300, 639, {1300, 1000}},        {1800, 500, {1800, 1000}},
      {0, 0, {1600, 1000}},       {-5, 1e6, {1600, 1e6}},   {std::nan(""), 700, {1600, 700}},
  };
  for (const Case& c : cases) {
    config::Settings s;
    s.window_width = c.w;
    s.window_height = c.h;
    EXPECT_EQ(shell::launch::main_window_size(s), c.expected) << c.w << "x" << c.h;
  }
  config::Settings s;
  platform::WindowConfig w = shell::launch::main_window_config(s, "http://x/");
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Lumivane");
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 640);
  // Built hidden; the window is shown once its page has painted.
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.decorations && w.resizable && w.maximizable && w.center);
}

using LaunchMemory = ShellTest;

// Takes its arguments by value because it is spawned and not awaited: the coroutine keeps its own
// copies, whatever becomes of the caller's variables.
boost::asio::awaitable<void> save_and_forget(state::SharedState state, config::Settings settings) {
  (void)co_await state->settings.save(std::move(settings));
}

// A settings save that turns the launch memory off, queued just before `kind` is remembered
// (the settings page saved, then the user opened an interface).
boost::asio::awaitable<void> turn_memory_off_then_remember(state::SharedState state, std::string kind) {
  // A copy of the live settings with one field changed, so the save alters nothing else.
  config::Settings off = state->settings.live();
  off.launch.remember_last = false;
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  runtime::spawn(executor, save_and_forget(state, std::move(off)));
  // Lets the save take its place in the queue first.
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  // At this point the save may not have finished. The remembering has to respect it all the same,
  // or it would write the old settings back with the launch memory on.
  co_await shell::launch::remember_interface(state, std::move(kind));
}

TEST_F(LaunchMemory, RememberLastOffChangesNothingAndWritesNoFile) {
  config::Settings s;
  s.launch.remember_last = false;
  make_state(s);
  run(shell::launch::remember_interface(state, "browser"));
  // No file at all, not merely an unchanged one: with the memory off nothing is saved.
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(live().last_interface, "app");
}

TEST_F(LaunchMemory, RememberLastOnSavesTheKindToFileAndLiveSettings) {
  make_state(config::Settings{});
  run(shell::launch::remember_interface(state, "browser"));
  ASSERT_TRUE(fs::exists(settings_file()));
  // The file and the live settings are checked separately, as a save has to reach both.
  EXPECT_EQ(config::settings_from_text(read_text(settings_file())).last_interface, "browser");
  EXPECT_EQ(live().last_interface, "browser");
}

TEST_F(LaunchMemory, ASaveThatTurnsItOffJustBeforeIsNotOvertaken) {
  make_state(config::Settings{});
  run(turn_memory_off_then_remember(state, "browser"));
  const config::Settings saved = config::settings_from_text(read_text(settings_file()));
  EXPECT_FALSE(saved.launch.remember_last);
  EXPECT_EQ(saved.last_interface, "app");
  EXPECT_FALSE(live().launch.remember_last);
  EXPECT_EQ(live().last_interface, "app");
}

TEST_F(LaunchMemory, AFailedSaveIsDropped) {
  // The settings directory cannot be created because a plain file has its name, so the save to
  // disk fails.
  write_text(tmp.path() / "lumivane", "a file where the directory should be");
  make_state(config::Settings{});
  run(shell::launch::remember_interface(state, "browser"));
  EXPECT_EQ(read_text(tmp.path() / "lumivane"), "a file where the directory should be");
  // Only the write to disk is lost: the running program still remembers the new kind.
  EXPECT_EQ(live().last_interface, "browser");
}

}  // namespace
}  // namespace lumivane::shell_testing

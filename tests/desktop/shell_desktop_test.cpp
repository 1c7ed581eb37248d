// The shell on a real desktop (GTK windows on a virtual screen): the boot with its splash, the
// main window built for the port the server bound, the launch settings with a stand-in
// browser, the main window's size rule, and what closing each window does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "config/settings.hpp"
#include "fake_browser.hpp"
#include "harness/on_runtime.hpp"
#include "harness/raw_http.hpp"
#include "harness/temp_env.hpp"
#include "shell/launch.hpp"
#include "shell/splash.hpp"
#include "shell_desktop_fixture.hpp"

namespace lumivane::desktop_testing {
namespace {

using platform::testing::eventually;
using platform::testing::Screenshot;
using namespace std::chrono_literals;

constexpr std::uint32_t kMagenta = 0xff00ff;
// A GTK window's background before its web view has painted.
constexpr std::uint32_t kEmptyWindow = 0xf6f5f4;

// A window of the shell as it reached the screen: both are titled "Lumivane", so they are told
// apart by the page their web view shows.
struct Seen : platform::testing::OnScreen {
  std::string uri;
};

// The shell's toplevel whose page address starts with `prefix`; main thread.
GtkWindow* shell_window(const std::string& prefix) {
  for (GtkWindow* w : windows_showing(prefix)) {
    const char* title = gtk_window_get_title(w);
    if (title && std::string_view(title) == "Lumivane") return w;
  }
  return nullptr;
}

class ShellOnDesktop : public ShellDesktopTest {
 protected:
  void SetUp() override {
    rt.start();
    fresh_app();
  }

  // A new application and a shell that has not booted yet.
  void fresh_app() {
    memory = std::make_shared<shell::Memory>();
    std::filesystem::remove(FakeBrowser::received());
    // The dashboard's splash page finishes the boot by itself once the server answers (the
    // bridge's tests show it); here a still page stands in, so that closing the window is what
    // finishes the boot.
    platform::EmbeddedSource dashboard = platform::dashboard_source();
    make([dashboard](std::string_view path, std::string_view query) {
      if (path == "/splash") return platform::EmbeddedResponse{200, "text/html; charset=utf-8", kStillSplash};
      return dashboard(path, query);
    });
  }

  // A splash page that paints nothing of its own: what shows is the window's background.
  void blank_splash() {
    platform::EmbeddedSource dashboard = platform::dashboard_source();
    make([dashboard](std::string_view path, std::string_view query) {
      if (path == "/splash") return platform::EmbeddedResponse{200, "text/html; charset=utf-8", kBlankSplash};
      return dashboard(path, query);
    });
  }

  // The splash window's colour with the settings' `theme`, once it shows.
  void expect_splash_background(const std::string& theme, std::uint32_t colour) {
    blank_splash();
    config::Settings settings;
    settings.theme = theme;
    run_shell(settings, [&] {
      ASSERT_TRUE(eventually([&] { return mapped(kSplashPrefix); })) << "the splash never showed";
      const Seen splash = *seen(kSplashPrefix);
      const int cx = splash.x + splash.width / 2;
      const int cy = splash.y + splash.height / 2;
      EXPECT_TRUE(eventually([&] { return pixel(cx, cy) == colour; }))
          << std::hex << "the splash shows " << pixel(cx, cy) << ", not " << colour;
      (void)screenshot("shell-splash-background-" + theme);
    });
  }

  static constexpr const char* kBlankSplash = "<!doctype html><title>Lumivane</title>";

  static constexpr const char* kStillSplash =
      "<!doctype html><html><body style=\"margin:0;background:#1d2433\"><h1 style=\"color:#fff;"
      "font:24px sans-serif;text-align:center;margin-top:180px\">Lumivane</h1></body></html>";

  std::optional<Seen> seen(const std::string& prefix) {
    return on_main<Seen>([prefix] {
      GtkWindow* w = shell_window(prefix);
      if (!w) return Seen{};
      WebKitWebView* view = web_view_in(GTK_WIDGET(w));
      return Seen{platform::testing::placed(GTK_WIDGET(w)), view ? webkit_web_view_get_uri(view) : ""};
    });
  }

  // Whether the window's page (not its empty background) has reached the screen at its centre.
  bool painted(const Seen& w) {
    const std::uint32_t centre = pixel(w.x + w.width / 2, w.y + w.height / 2);
    return centre != kEmptyWindow && centre != kMagenta && centre != 0xff000000u;
  }

  bool mapped(const std::string& prefix) {
    auto s = seen(prefix);
    return s && s->mapped;
  }

  // Closes the window as its title bar's close button does (a delete event).
  void user_closes(const std::string& prefix) {
    ASSERT_TRUE(on_main<bool>([prefix] {
                  GtkWindow* w = shell_window(prefix);
                  if (w) gtk_window_close(w);
                  return w != nullptr;
                }).value_or(false));
  }

  std::string main_prefix() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }
  static constexpr const char* kSplashPrefix = "lumivane://localhost/splash";
};

TEST_F(ShellOnDesktop, TheSplashClosesIntoTheMainWindowWhichHidesOnCloseWhileTheServerRuns) {
  run_shell(config::Settings{}, [&] {
    paint_root(kMagenta);
    // The splash: small, centred, shown once its page has loaded, corners rounded.
    ASSERT_TRUE(eventually([&] { return mapped(kSplashPrefix); })) << "the splash never showed";
    const Seen splash = *seen(kSplashPrefix);
    EXPECT_EQ(splash.uri, "lumivane://localhost/splash");
    EXPECT_EQ(splash.width, 340);
    EXPECT_EQ(splash.height, 400);
    EXPECT_EQ(splash.x, (1920 - 340) / 2);
    EXPECT_EQ(splash.y, (1200 - 400) / 2);
    ASSERT_TRUE(eventually([&] { return painted(splash); })) << "the splash page never reached the screen";
    std::this_thread::sleep_for(200ms);  // the last frame of the page, for the picture
    std::optional<Screenshot> shot = screenshot("shell-splash");
    ASSERT_TRUE(shot);
    const int r = splash.x + splash.width - 1;
    const int b = splash.y + splash.height - 1;
    for (auto [x, y] : {std::pair{splash.x, splash.y}, std::pair{r, splash.y}, std::pair{splash.x, b}, std::pair{r, b}})
      EXPECT_EQ(shot->at(x, y), kMagenta) << "the root window shows at the corner " << x << "," << y;
    EXPECT_FALSE(app->has_window("main")) << "the boot is finished only when the splash goes";

    // Closing the splash finishes the boot: the first run shows the main window on the bound
    // port, at the default size, once its page has loaded.
    user_closes(kSplashPrefix);
    ASSERT_TRUE(eventually([&] { return mapped(main_prefix()); })) << "the main window never showed";
    const Seen main = *seen(main_prefix());
    EXPECT_EQ(main.uri, main_prefix() + "?v=0.1.61");
    EXPECT_EQ(main.width, 1600);
    EXPECT_EQ(main.height, 1000);
    EXPECT_FALSE(app->has_window("splash"));
    EXPECT_TRUE(memory->boot_complete.load());
    EXPECT_TRUE(eventually([&] { return painted(main); })) << "the dashboard never reached the screen";
    std::this_thread::sleep_for(200ms);
    (void)screenshot("shell-main");

    // Closing the main window hides it; the application and its server go on.
    user_closes(main_prefix());
    ASSERT_TRUE(eventually([&] { return !mapped(main_prefix()); }));
    EXPECT_TRUE(app->has_window("main"));
    EXPECT_EQ(app->window_visible("main"), false);
    lumivane::testing::RawConnection c("127.0.0.1", port());
    ASSERT_TRUE(c.send(lumivane::testing::raw_request("GET", "/api/health", {{"Host", "127.0.0.1"}})));
    auto health = c.read_response();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_THAT(health->body, ::testing::HasSubstr(R"("ok":true)"));
  });
}

// The splash window has the page's background from its first frame: a white window never
// flashes before a dark page, nor a dark one before a light page.
TEST_F(ShellOnDesktop, TheSplashWindowHasTheDarkPagesBackgroundBeforeThePagePaints) {
  expect_splash_background("dark", shell::splash::kPageBackgroundDark);
}

TEST_F(ShellOnDesktop, TheSplashWindowHasTheLightPagesBackgroundBeforeThePagePaints) {
  expect_splash_background("light", shell::splash::kPageBackgroundLight);
}

// A server that cannot start: closing the splash shows the failure in a local page of the main
// window, never whatever else may answer on a port.
TEST_F(ShellOnDesktop, AFailedStartShowsItsTextInTheMainWindow) {
  lumivane::testing::ScopedEnv bad_port("LUMIVANE_SERVER_PORT", "abc");
  run_shell(config::Settings{}, [&] {
    ASSERT_TRUE(eventually([&] { return mapped(kSplashPrefix); }));
    // The start's outcome lives on the runtime thread.
    ASSERT_TRUE(eventually([&] {
      return lumivane::testing::on_runtime(rt, [&] { return shell::launch::server_start(*memory).phase; }) ==
             shell::launch::ServerStart::Phase::Failed;
    }));
    user_closes(kSplashPrefix);
    ASSERT_TRUE(eventually([&] { return mapped("about:blank"); })) << "the main window never showed";
    const Seen main = *seen("about:blank");
    EXPECT_EQ(main.width, 1600);
    EXPECT_EQ(main.height, 1000);
    EXPECT_TRUE(eventually([&] { return painted(main); }));
    std::this_thread::sleep_for(200ms);
    (void)screenshot("shell-start-failed");
  });
}

// Setup complete, `open_app` off, `open_browser` on: no main window and the browser gets the
// public address. A first run with the same settings shows the main window and opens nothing.
TEST_F(ShellOnDesktop, LaunchSettingsAndTheFirstRunWithAStandInBrowser) {
  config::Settings settings;
  settings.launch.open_app = false;
  settings.launch.open_browser = true;
  settings.public_hostname = "localhost";

  settings.setup_complete = true;
  run_shell(settings, [&] {
    ASSERT_TRUE(eventually([&] { return mapped(kSplashPrefix); }));
    user_closes(kSplashPrefix);
    EXPECT_TRUE(eventually([&] {
      return memory->boot_complete.load() &&
             read_text(FakeBrowser::received()) == "http://localhost:" + std::to_string(port()) + "\n";
    })) << "the browser got: "
        << read_text(FakeBrowser::received());
    EXPECT_TRUE(memory->launch_hid_main.load());
    EXPECT_FALSE(app->has_window("main"));
    EXPECT_TRUE(eventually([&] { return !app->has_window("splash"); }));
  });
  (void)screenshot("shell-browser-only");

  // A first run: a new application, the same settings.
  fresh_app();
  settings.setup_complete = false;
  run_shell(settings, [&] {
    ASSERT_TRUE(eventually([&] { return mapped(kSplashPrefix); }));
    user_closes(kSplashPrefix);
    ASSERT_TRUE(eventually([&] { return mapped(main_prefix()); }));
    EXPECT_FALSE(memory->launch_hid_main.load());
    // The browser would have been asked before the main window was built; give a stand-in
    // started then the time to write.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(read_text(FakeBrowser::received()), "");
  });
}

// The usage telemetry's screen size is the display's as soon as the loop runs (the setup step
// comes before the platform answers display queries), not "0x0" until some later read.
TEST_F(ShellOnDesktop, TheTelemetryHasTheScreenSizeOnceTheLoopRuns) {
  std::shared_ptr<shell::Shell> sh = make_shell(config::Settings{});
  run(shell::make_handlers(sh), [&] {
    EXPECT_TRUE(eventually([&] { return sh->telemetry->activity().screen_size == "1920x1200"; }))
        << sh->telemetry->activity().screen_size;
  });
  stop_tasks();
  sh->app.reset();
}

// The saved size becomes the window's size when it is large enough, each dimension on its own.
TEST_F(ShellOnDesktop, TheMainWindowsSizeFollowsTheSettingsRule) {
  struct Case {
    double width, height;
    int expected_width, expected_height;
  } cases[] = {{1023.9, 700, 1600, 700}, {1300, 639, 1300, 1000}, {1800, 500, 1800, 1000}};
  run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
      config::Settings settings;
      settings.window_width = c.width;
      settings.window_height = c.height;
      // The embedded index stands in for the server's page: the size rule is the same.
      shell::launch::build_main_window(*app, memory, settings, "lumivane://localhost/");
      ASSERT_TRUE(eventually([&] { return mapped("lumivane://localhost/"); }));
      const Seen main = *seen("lumivane://localhost/");
      EXPECT_EQ(main.width, c.expected_width);
      EXPECT_EQ(main.height, c.expected_height);
      EXPECT_EQ(main.x, (1920 - c.expected_width) / 2);
      EXPECT_TRUE(eventually([&] { return painted(main); }));
      std::this_thread::sleep_for(200ms);  // the page's last frame, for the picture
      (void)screenshot("shell-main-" + std::to_string(c.expected_width) + "x" + std::to_string(c.expected_height));
      // Gone (this loop has no shell keeping it), so the next case builds a new one.
      ASSERT_TRUE(app->close_window("main"));
      ASSERT_TRUE(eventually([&] { return !app->has_window("main"); }));
    }
  });
}

}  // namespace
}  // namespace lumivane::desktop_testing

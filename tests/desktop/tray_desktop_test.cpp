// The status icon and the tray menu on a real desktop: the StatusNotifierItem as a panel sees it
// (a fake watcher on the session bus), the menu window it opens, the blur hide under a window
// manager, and the XEmbed icon in a system tray (trayer) clicked with xdotool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "api/routes.hpp"
#include "config/settings.hpp"
#include "fake_watcher.hpp"
#include "harness/on_runtime.hpp"
#include "harness/raw_http.hpp"
#include "harness/temp_env.hpp"
#include "shell/launch.hpp"
#include "shell/splash.hpp"
#include "shell/tray.hpp"
#include "shell_desktop_fixture.hpp"

extern char** environ;

namespace lumivane::desktop_testing {

// Whether a window manager has named itself on the screen (x11_wm.cpp; Xlib's macros stay
// there). Main thread.
bool window_manager_running();

namespace {

using platform::testing::eventually;
using platform::testing::OnScreen;
using namespace std::chrono_literals;
namespace tray = shell::tray;

constexpr const char* kOff = "Lumivane | Ollama off (0 loaded) | LM Studio off (0 loaded)";
constexpr const char* kOllamaTwo = "Lumivane | Ollama on (2 loaded) | LM Studio off (0 loaded)";
constexpr const char* kOllamaOne = "Lumivane | Ollama on (1 loaded) | LM Studio off (0 loaded)";

// A program of the desktop (window manager, tray host) for the length of a test.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

int run_tool(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TrayOnDesktop : public ShellDesktopTest {
 protected:
  // The whole shell with its tray (the tooltip every 200 ms), the server on a free port.
  void run_shell(config::Settings settings, const std::function<void()>& scenario) {
    settings.setup_complete = true;
    settings.launch.open_app = false;
    settings.launch.open_browser = false;
    std::shared_ptr<shell::Shell> sh = make_shell(std::move(settings));
    tray::Context context;
    context.tooltip_interval = 200ms;
    shell::use_tray(*sh, context);
    (void)drive(shell::make_handlers(sh), [&] {
      if (loop_running()) {
        // Once the server is bound, the splash goes: the tray is all that shows.
        const bool bound = eventually([&] {
          return lumivane::testing::on_runtime(rt, [&] { return shell::launch::server_start(*memory).phase; }) ==
                 shell::launch::ServerStart::Phase::Bound;
        });
        EXPECT_TRUE(bound) << "the server did not start";
        if (app->has_window("splash")) (void)app->close_window("splash");
        (void)eventually([&] { return memory->boot_complete.load() && !app->has_window("splash"); });
        if (bound) scenario();
      }
      lumivane::testing::on_runtime(rt, [&] { state->tasks.shutting_down = true; });
      app->request_exit(0);
    });
    stop_tasks();
    sh.reset();
  }

  std::string menu_prefix() const { return "http://127.0.0.1:" + std::to_string(port()) + "/tray-menu"; }

  OnScreen menu() {
    return on_main<OnScreen>([prefix = menu_prefix()] {
             const std::vector<GtkWindow*> shown = windows_showing(prefix);
             return shown.empty() ? OnScreen{} : platform::testing::placed(GTK_WIDGET(shown.front()));
           })
        .value_or(OnScreen{});
  }

  int menu_windows() {
    return on_main<int>([prefix = menu_prefix()] { return static_cast<int>(windows_showing(prefix).size()); })
        .value_or(-1);
  }

  void warp_pointer(int x, int y) {
    on_main<bool>([x, y] {
      GdkDisplay* display = gdk_display_get_default();
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      gdk_device_warp(pointer, gdk_display_get_default_screen(display), x, y);
      gdk_display_flush(display);
      return true;
    });
  }

  // The menu page's answer to `expression`, as JSON text, through the platform's script
  // evaluation.
  std::optional<std::string> evaluate_in_menu(const std::string& expression) {
    return evaluate("tray-menu", "return " + expression + ";");
  }

  void activate(FakeWatcher& watcher, const std::string& item, int x, int y) {
    ASSERT_TRUE(watcher.call(item, "Activate", g_variant_new("(ii)", x, y)));
  }
};

config::Settings providers_unreachable() {
  config::Settings s;
  s.ollama_url = "http://127.0.0.1:" + std::to_string(lumivane::testing::closed_port());
  s.lmstudio_url = "http://127.0.0.1:" + std::to_string(lumivane::testing::closed_port());
  return s;
}

TEST_F(TrayOnDesktop, ThePanelSeesTheItemAndItsLeftClickOpensAndHidesTheMenu) {
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.ready());
  run_shell(providers_unreachable(), [&] {
    const std::optional<std::string> item = watcher.wait_for_registration();
    ASSERT_TRUE(item) << "the item never registered";
    EXPECT_THAT(*item, ::testing::StartsWith("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(watcher.get_string(*item, "Id"), "lumivane-tray");
    EXPECT_EQ(watcher.get_string(*item, "Title"), "Lumivane");
    EXPECT_EQ(watcher.get_string(*item, "Status"), "Active");
    EXPECT_EQ(watcher.get_string(*item, "Category"), "ApplicationStatus");
    EXPECT_EQ(watcher.get_bool(*item, "ItemIsMenu"), false);
    // The template icon, a light glyph in a dark outline for any panel: ARGB, network byte order.
    const std::vector<FakeWatcher::Pixmap> pixmaps = watcher.get_pixmaps(*item, "IconPixmap");
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(pixmaps[0].width, 64);
    EXPECT_EQ(pixmaps[0].height, 64);
    ASSERT_EQ(pixmaps[0].bytes.size(), 64u * 64u * 4u);
    int glyph = 0;
    int outline = 0;
    for (std::size_t i = 0; i < pixmaps[0].bytes.size(); i += 4) {
      if (pixmaps[0].bytes[i] != '\xff') continue;
      const std::string rgb = pixmaps[0].bytes.substr(i + 1, 3);
      if (rgb == "\xf2\xf2\xf2") ++glyph;
      if (rgb == "\x1c\x1c\x1c") ++outline;
    }
    EXPECT_GT(glyph, 100);
    EXPECT_GT(outline, 100);

    EXPECT_TRUE(eventually([&] { return watcher.tooltip(*item) == kOff; })) << *watcher.tooltip(*item);

    // The right button, the middle one and the wheel do nothing.
    ASSERT_TRUE(watcher.call(*item, "ContextMenu", g_variant_new("(ii)", 10, 10)));
    ASSERT_TRUE(watcher.call(*item, "SecondaryActivate", g_variant_new("(ii)", 10, 10)));
    ASSERT_TRUE(watcher.call(*item, "Scroll", g_variant_new("(is)", 1, "vertical")));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(app->has_window("tray-menu"));

    // A left click near the top: the menu under the pointer, below the screen's top edge.
    warp_pointer(1000, 10);
    activate(watcher, *item, 1000, 10);
    ASSERT_TRUE(eventually([&] { return menu().mapped; })) << "the menu never showed";
    const OnScreen open = menu();
    EXPECT_EQ(open.width, 400);
    EXPECT_EQ(open.height, 520);
    EXPECT_EQ(open.x, 800);
    EXPECT_EQ(open.y, 0);
    std::this_thread::sleep_for(300ms);
    (void)screenshot("tray-menu-item");

    activate(watcher, *item, 1000, 10);
    ASSERT_TRUE(eventually([&] { return !menu().mapped; })) << "the second click did not hide it";
    ASSERT_TRUE(watcher.call(*item, "ContextMenu", g_variant_new("(ii)", 10, 10)));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(menu().mapped);

    // Near the bottom: the window's bottom on the screen's bottom.
    warp_pointer(300, 1190);
    activate(watcher, *item, 300, 1190);
    ASSERT_TRUE(eventually([&] {
      const OnScreen s = menu();
      return s.mapped && s.y == 1200 - 520;
    }));
    EXPECT_EQ(menu().x, 100);
    EXPECT_EQ(menu_windows(), 1);

    // Once the shutdown has begun the tooltip stays as it is.
    const int tooltips = watcher.signals("NewToolTip");
    lumivane::testing::on_runtime(rt, [&] {
      state->tasks.shutting_down = true;
      state::StatusSnapshot s = state::StatusSnapshot::defaults();
      s.lmstudio.connected = true;
      state->status.store_provider_snapshot(s);
    });
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(watcher.tooltip(*item), kOff);
    EXPECT_EQ(watcher.signals("NewToolTip"), tooltips);
  });
}

TEST_F(TrayOnDesktop, TwoQuickClicksGiveOneMenuTheTooltipCountsLoadedModelsAndANewWatcherGetsTheItem) {
  shell_testing::FakeOllama ollama({"alpha", "beta"});
  config::Settings settings = providers_unreachable();
  settings.ollama_url = ollama.url();
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.ready());
  run_shell(settings, [&] {
    const std::optional<std::string> item = watcher.wait_for_registration();
    ASSERT_TRUE(item);
    EXPECT_TRUE(eventually([&] { return watcher.tooltip(*item) == kOllamaTwo; })) << *watcher.tooltip(*item);
    // The item may have registered after the first poll, so the change the panel is told of
    // is made here: one model goes, and the status is refreshed now (as a model route ends)
    // rather than at the poller's next pass, up to 10 s away.
    const int tooltips = watcher.signals("NewToolTip");
    ollama.drop("beta");
    rt.block_on(api::routes::refresh_now(state));
    EXPECT_TRUE(eventually([&] { return watcher.tooltip(*item) == kOllamaOne; })) << *watcher.tooltip(*item);
    EXPECT_TRUE(eventually([&] { return watcher.signals("NewToolTip") > tooltips; }));

    warp_pointer(600, 5);
    // Both clicks are on their way before the first is answered.
    ASSERT_TRUE(
        watcher.call_back_to_back(*item, "Activate", {g_variant_new("(ii)", 600, 5), g_variant_new("(ii)", 600, 5)}));
    ASSERT_TRUE(eventually([&] { return menu().mapped; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(menu_windows(), 1);
    EXPECT_TRUE(menu().mapped);

    // The panel restarts: the item registers with the new owner of the name.
    ASSERT_TRUE(watcher.release_name());
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(watcher.own_name());
    EXPECT_EQ(watcher.wait_for_registration(2), *item);
  });
}

TEST_F(TrayOnDesktop, UnderAWindowManagerTheMenuHidesShortlyAfterLosingFocus) {
  Child wm({"openbox", "--sm-disable"});
  ASSERT_TRUE(wm.started());
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.ready());
  run_shell(providers_unreachable(), [&] {
    // openbox has taken the screen once it names itself on the root window.
    ASSERT_TRUE(eventually([&] { return on_main<bool>([] { return window_manager_running(); }).value_or(false); }))
        << "no window manager";
    const std::optional<std::string> item = watcher.wait_for_registration();
    ASSERT_TRUE(item);
    // Another window to take the focus.
    platform::WindowConfig other;
    other.label = "other";
    other.title = "Other";
    other.url = "lumivane://localhost/";
    other.html = "<!doctype html><title>Other</title><body style='background:#336'>other</body>";
    other.visible = true;
    ASSERT_TRUE(app->create_window(other, {}));
    ASSERT_TRUE(eventually([&] {
      (void)app->focus_window("other");
      return app->window_focused("other").value_or(false);
    }));

    warp_pointer(1000, 10);
    activate(watcher, *item, 1000, 10);
    ASSERT_TRUE(eventually([&] { return menu().mapped && app->window_focused("tray-menu").value_or(false); }));

    // Focus elsewhere: hidden about 300 ms later.
    const auto lost = std::chrono::steady_clock::now();
    ASSERT_TRUE(app->focus_window("other"));
    ASSERT_TRUE(eventually([&] { return !menu().mapped; }));
    const auto after = std::chrono::steady_clock::now() - lost;
    EXPECT_GE(after, 250ms);
    EXPECT_LT(after, 5s);

    // The hidden menu's page knows it is hidden.
    EXPECT_TRUE(eventually([&] { return evaluate_in_menu("document.visibilityState") == "\"hidden\""; }))
        << evaluate_in_menu("document.visibilityState").value_or("(no answer)");

    // Focus back within the delay: it stays.
    activate(watcher, *item, 1000, 10);
    ASSERT_TRUE(eventually([&] { return menu().mapped && app->window_focused("tray-menu").value_or(false); }));
    EXPECT_TRUE(eventually([&] { return evaluate_in_menu("document.visibilityState") == "\"visible\""; }))
        << evaluate_in_menu("document.visibilityState").value_or("(no answer)");
    // Taken before the focus moves: the gap measured is at least the one the menu saw.
    const auto blurred = std::chrono::steady_clock::now();
    ASSERT_TRUE(app->focus_window("other"));
    ASSERT_TRUE(eventually([&] { return !app->window_focused("tray-menu").value_or(true); }));
    ASSERT_TRUE(app->focus_window("tray-menu"));
    ASSERT_TRUE(eventually([&] { return app->window_focused("tray-menu").value_or(false); }));
    const auto gap = std::chrono::steady_clock::now() - blurred;
    std::this_thread::sleep_for(700ms);
    // Only a focus that came back within the delay keeps the menu (a loaded machine may take
    // longer than that to hand it back).
    if (gap < 250ms) {
      EXPECT_TRUE(menu().mapped) << "the menu hid although the focus came back";
    } else {
      std::printf("note: the focus took %lld ms to come back\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()));
    }
  });
}

// The XEmbed icon's place on the screen (the tray host's slot); main thread.
std::optional<OnScreen> tray_slot() {
  std::optional<OnScreen> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !out; l = l->next) {
    if (std::string_view(G_OBJECT_TYPE_NAME(l->data)) != "GtkTrayIcon") continue;
    GtkWidget* w = GTK_WIDGET(l->data);
    if (gtk_widget_get_mapped(w)) out = platform::testing::placed(w);
  }
  g_list_free(all);
  return out;
}

TEST_F(TrayOnDesktop, WithoutAWatcherTheIconSitsInTheSystemTrayAndItsLeftClickOpensTheMenu) {
  Child host({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
              "--SetDockType", "true", "--expand", "true"});
  ASSERT_TRUE(host.started());
  std::this_thread::sleep_for(500ms);
  run_shell(providers_unreachable(), [&] {
    // Embedded once it sits in trayer's panel at the screen's top right, and stays there: the
    // same slot in every reading for 300 ms (trayer may pack its icons again meanwhile).
    auto read_slot = [&] {
      return on_main<std::optional<OnScreen>>([] { return tray_slot(); }).value_or(std::nullopt);
    };
    auto in_panel = [](const std::optional<OnScreen>& s) {
      return s && s->width > 1 && s->height > 1 && s->x >= 1920 - 400 && s->y < 40;
    };
    auto same = [](const OnScreen& a, const OnScreen& b) {
      return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };
    std::optional<OnScreen> slot;
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
      const std::optional<OnScreen> now = read_slot();
      if (!in_panel(now) || !slot || !same(*slot, *now)) {
        slot = in_panel(now) ? now : std::nullopt;
        since = std::chrono::steady_clock::now();
        return false;
      }
      return std::chrono::steady_clock::now() - since >= 300ms;
    })) << "the icon never sat in the tray";
    // Clicks the middle of the icon where it is now.
    auto click = [&](const char* button) {
      const std::optional<OnScreen> s = read_slot();
      if (!in_panel(s)) return false;
      return run_tool({"xdotool", "mousemove", std::to_string(s->x + s->width / 2),
                       std::to_string(s->y + s->height / 2), "click", button}) == 0;
    };

    ASSERT_TRUE(click("3"));
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(app->has_window("tray-menu")) << "a right click opened something";

    ASSERT_TRUE(click("1"));
    ASSERT_TRUE(eventually([&] { return menu().mapped; })) << "the left click did not open the menu";
    const OnScreen open = menu();
    EXPECT_EQ(open.width, 400);
    EXPECT_EQ(open.height, 520);
    std::this_thread::sleep_for(400ms);
    (void)screenshot("tray-menu-xembed");
  });
}

}  // namespace
}  // namespace lumivane::desktop_testing

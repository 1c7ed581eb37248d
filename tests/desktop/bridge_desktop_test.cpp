// The page bridge on a real desktop: pages in the shell's windows call the commands through the
// entry point the bridge injects (driven here by the platform's script evaluation in the page),
// events reach them, links to other sites go to the browser, drag regions move the window, and
// `exit_app` runs the shutdown sequence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "config/settings_file.hpp"
#include "fake_browser.hpp"
#include "harness/on_runtime.hpp"
#include "shell/page_bridge.hpp"
#include "support/log.hpp"
#include "shell/splash.hpp"
#include "shell_desktop_fixture.hpp"

namespace lumivane::desktop_testing {
namespace {

using platform::testing::eventually;
using namespace std::chrono_literals;

// What a page's call answered: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
struct Answer {
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

class BridgeOnDesktop : public ShellDesktopTest {
 protected:
  void SetUp() override {
    std::filesystem::remove(FakeBrowser::received());
    std::filesystem::remove(config::settings_path());
    ShellDesktopTest::SetUp();
  }

  // Runs `body` (an async function body) in the window's page; its value as JSON.
  std::optional<nlohmann::json> eval(const std::string& label, const std::string& body) {
    const std::optional<std::string> text = evaluate(label, body);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text, nullptr, false);
  }

  // The page in window `label` calls `command` through the bridge.
  Answer call(const std::string& label, const std::string& command, const nlohmann::json& args = nullptr) {
    const std::string body = "try { return {ok: true, value: await window.__LUMIVANE_BRIDGE__.invoke(" +
                             nlohmann::json(command).dump() + ", " + args.dump() +
                             ")}; } catch (e) { return {ok: false, error: (typeof e) + ':' + e}; }";
    std::optional<nlohmann::json> j = eval(label, body);
    Answer a;
    if (!j || !j->is_object()) {
      a.error = "(the script failed)";
      return a;
    }
    a.ok = j->value("ok", false);
    if (a.ok) a.value = j->contains("value") ? (*j)["value"] : nlohmann::json(nullptr);
    if (!a.ok) a.error = j->value("error", "");
    return a;
  }
  nlohmann::json value(const std::string& command, const nlohmann::json& args = nullptr) {
    Answer a = call("main", command, args);
    EXPECT_TRUE(a.ok) << command << ": " << a.error;
    return a.value;
  }
  // The error text, as the page's promise rejected with it (a string).
  std::string error(const std::string& label, const std::string& command, const nlohmann::json& args = nullptr) {
    Answer a = call(label, command, args);
    EXPECT_FALSE(a.ok) << command;
    EXPECT_TRUE(a.error.starts_with("string:")) << a.error;
    return a.error.substr(std::min<std::size_t>(a.error.size(), 7));
  }

  bool bridge_ready(const std::string& label) {
    std::optional<nlohmann::json> j = eval(label,
                                           "return document.readyState === 'complete' && "
                                           "typeof window.__LUMIVANE_BRIDGE__?.invoke === 'function';");
    return j && *j == true;
  }

  std::string uri_of(const std::string& label) {
    std::optional<nlohmann::json> j = eval(label, "return location.href;");
    return j && j->is_string() ? j->get<std::string>() : "";
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // Presses the primary button at (x, y) on the screen, moves it by (dx, dy) and lets go.
  static int xdotool(const std::string& args) { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()); }
};

TEST_F(BridgeOnDesktop, TheDashboardCallsTheCommandsFromTheMainWindow) {
  // Set up, so a dashboard page stays where it was opened instead of going on to the setup page.
  config::Settings settings;
  settings.setup_complete = true;
  run_shell(settings, [&] {
    // The splash page finishes the boot once the server answers; the main window follows.
    ASSERT_TRUE(eventually([&] { return app->has_window("main") && bridge_ready("main"); }))
        << "the main window never showed the dashboard";
    EXPECT_TRUE(eventually([&] { return !app->has_window("splash"); }));
    EXPECT_EQ(uri_of("main"), base() + "/?v=0.1.61");

    EXPECT_EQ(value("get_api_base"), base());
    EXPECT_EQ(value("get_api_port"), port());
    EXPECT_EQ(value("get_boot_stage"), nlohmann::json::parse(R"({"stage":"ready","message":null})"));
    EXPECT_EQ(value("boot_complete"), true);
    EXPECT_EQ(value("direct_distribution"), true);
    EXPECT_EQ(value("plugin:app|version"), "0.1.61");
    EXPECT_EQ(value("plugin:window|is_maximized"), false);
    EXPECT_EQ(value("plugin:window|scale_factor"), 1.0);
    EXPECT_EQ(value("plugin:window|inner_size"), nlohmann::json::parse(R"({"width":1600,"height":1000})"));

    // The permission check comes first; granted commands without a body are not found.
    EXPECT_EQ(error("main", "nope"), "Command nope not allowed by ACL");
    EXPECT_EQ(error("main", "plugin:menu|append"), "Command plugin:menu|append not found");
    EXPECT_EQ(error("main", "plugin:window|maximize"), "Command plugin:window|maximize not allowed by ACL");
    // The page's own scripts see no message handler: only the bridge's relay can post.
    EXPECT_EQ(eval("main", "return typeof window.webkit?.messageHandlers?.lumivane;"), "undefined");

    EXPECT_EQ(error("main", "save_app_settings", {{"settings", nlohmann::json::object()}}),
              "invalid args `settings` for command `save_app_settings`: missing field `setup_complete`");
    EXPECT_EQ(error("main", "save_app_settings"),
              "invalid args `settings` for command `save_app_settings`: command save_app_settings missing required "
              "key settings");
    nlohmann::json incoming = value("get_app_settings");
    incoming["api_token"] = "";
    incoming["ollama_url"] = "localhost:11434/";
    const nlohmann::json saved = value("save_app_settings", {{"settings", incoming}});
    EXPECT_EQ(saved["ollama_url"], "http://localhost:11434");
    EXPECT_EQ(saved["api_token"].get<std::string>().size(), 36u);
    EXPECT_EQ(saved, value("get_app_settings"));
    EXPECT_EQ(value("save_window_size", {{"width", 1023.5}, {"height", 700}, {"maximized", false}}), nullptr);
    const nlohmann::json file = nlohmann::json::parse(read_text(config::settings_path()));
    EXPECT_EQ(file["window_width"], 1023.5);
    EXPECT_EQ(file["window_height"], 700.0);

    // Events reach every listening page.
    ASSERT_EQ(eval("main",
                   "window.__seen = new Promise(r => { window.__listening = "
                   "window.__LUMIVANE_BRIDGE__.listen('update-available', p => r(p)); });"
                   "await window.__listening; return true;"),
              true);
    ASSERT_TRUE(app->emit("update-available", R"({"version":"0.2.0"})"));
    EXPECT_EQ(eval("main", "return await window.__seen;"), nlohmann::json::parse(R"({"version":"0.2.0"})"));

    // Another window label gets nothing.
    platform::WindowConfig other;
    other.label = "x";
    other.url = base() + "/?v=0.1.61";
    ASSERT_TRUE(app->create_window(other, {}));
    ASSERT_TRUE(eventually([&] { return bridge_ready("x"); }));
    EXPECT_EQ(error("x", "get_api_base"), "Command get_api_base not allowed by ACL");
    ASSERT_TRUE(app->close_window("x"));

    // Tray pages open in the main window; others are refused.
    EXPECT_EQ(error("main", "tray_menu_open_page", {{"path", "/models/"}}), "unknown page: /models/");
    // The window moves to the page at once; the reply goes to the page that called, which is gone.
    ASSERT_EQ(eval("main",
                   "window.__LUMIVANE_BRIDGE__.invoke('tray_menu_open_page', {path: "
                   "'/providers?p=ollama'}); return true;"),
              true);
    EXPECT_TRUE(eventually([&] { return uri_of("main") == base() + "/providers?p=ollama&v=0.1.61"; }))
        << uri_of("main");
  });
}

// Our pages need no frames. A frame built from markup, as injected text would build it, loads
// no document in our windows (about:srcdoc and about:blank included, the dashboard itself too),
// so its script never runs; and script that runs in a frame all the same (the top page's own,
// here) reaches no command, neither through the parent's entry point nor the relay's event.
TEST_F(BridgeOnDesktop, SubframesLoadNothingAndReachNoCommand) {
  config::Settings settings;
  settings.setup_complete = true;
  support::LogCapture logs("lumivane::platform=debug");
  const auto refused = [&] {
    std::size_t n = 0;
    for (const support::CapturedLog& r : logs.records()) n += r.message == "navigation refused";
    return n;
  };
  run_shell(settings, [&] {
    ASSERT_TRUE(eventually([&] { return app->has_window("main") && bridge_ready("main"); }));
    const std::size_t before = refused();
    ASSERT_EQ(eval("main", R"JS(
      window.__ran = [];
      const steal = "parent.__ran.push('ran'); parent.__LUMIVANE_BRIDGE__.invoke('get_app_settings')" +
                    ".then(s => parent.__ran.push(s.api_token), e => parent.__ran.push('refused'));";
      const frames = [['srcdoc', '<script>' + steal + '<\/script>'], ['src', 'about:blank'],
                      ['src', location.origin + '/?v=0.1.61']];
      for (const [attr, value] of frames) {
        const f = document.createElement('iframe');
        f.setAttribute(attr, value);
        document.body.appendChild(f);
      }
      return true;)JS"),
              true);
    // The platform refuses the two documents of the page's own making as it decides on them;
    // the dashboard itself never loads in a frame either (the platform refuses it, or the
    // server's framing headers stop it first and the frame is left with an opaque document).
    EXPECT_TRUE(eventually([&] { return refused() >= before + 2; })) << refused() - before;
    EXPECT_EQ(eval("main", R"JS(
      const docs = Array.from(document.querySelectorAll('iframe'), f => {
        try { return f.contentWindow.location.href; } catch (e) { return 'opaque'; }
      });
      return [window.__ran, docs.slice(0, 2), docs[2] === 'about:blank' || docs[2] === 'opaque'];)JS"),
              nlohmann::json::parse(R"([[], ["about:blank", "about:blank"], true])"));

    // Script in a frame, by both ways in: the parent's entry point and the relay's event.
    EXPECT_EQ(eval("main", R"JS(
      const w = document.querySelector('iframe').contentWindow;
      const seen = [typeof w.__LUMIVANE_BRIDGE__, typeof w.webkit?.messageHandlers?.lumivane];
      seen.push(await w.eval("parent.__LUMIVANE_BRIDGE__.invoke('get_app_settings')" +
                             ".then(s => 'answered', e => 'refused: ' + e)"));
      const answer = new Promise(resolve => window.addEventListener('lumivane-bridge:answer', e => {
        const a = JSON.parse(e.detail);
        if (a.id === 424242) resolve(a.ok ? 'answered' : 'refused: ' + a.error);
      }));
      w.eval("parent.dispatchEvent(new parent.CustomEvent('lumivane-bridge:call', {detail: " +
             "JSON.stringify({id: 424242, cmd: 'get_app_settings', args: {}})}))");
      seen.push(await answer);
      return seen;)JS"),
              nlohmann::json::parse(R"(["undefined", "undefined",
                  "refused: the page bridge answers pages without frames only",
                  "refused: the page bridge answers pages without frames only"])"));

    // Without frames the page calls again.
    ASSERT_EQ(eval("main", "document.querySelectorAll('iframe').forEach(f => f.remove()); return true;"), true);
    EXPECT_EQ(value("get_api_base"), base());
  });
}

// The same dashboard served by another program on another loopback port gets no command, and a
// link to another site goes to the browser while the window stays on the dashboard.
TEST_F(BridgeOnDesktop, OtherOriginsGetNoCommandAndLinksLeaveForTheBrowser) {
  // Set up, so the dashboard stays on its home page instead of going on to the setup page.
  config::Settings settings;
  settings.setup_complete = true;
  run_shell(settings, [&] {
    ASSERT_TRUE(eventually([&] { return app->has_window("main") && bridge_ready("main"); }));
    const std::string dashboard = uri_of("main");

    // A link covering the page, clicked by the user.
    ASSERT_EQ(eval("main",
                   "const a = document.createElement('a'); a.href = 'https://example.test/';"
                   "a.textContent = 'out'; a.style.cssText = 'position:fixed;inset:0;z-index:99999;"
                   "display:block;background:#fff'; document.body.appendChild(a); return true;"),
              true);
    std::optional<platform::testing::OnScreen> main;
    ASSERT_TRUE(eventually([&] {
      main = on_main<platform::testing::OnScreen>([] {
        platform::testing::OnScreen s;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          GtkWidget* w = GTK_WIDGET(l->data);
          if (!gtk_widget_get_mapped(w) || !gtk_widget_get_window(w)) continue;
          s = platform::testing::placed(w);
          s.mapped = s.width >= 1000;
          if (s.mapped) break;
        }
        g_list_free(all);
        return s;
      });
      return main && main->mapped;
    }));
    ASSERT_EQ(xdotool("mousemove " + std::to_string(main->x + main->width / 2) + " " +
                      std::to_string(main->y + main->height / 2) + " click 1"),
              0);
    EXPECT_TRUE(eventually([&] { return read_text(FakeBrowser::received()) == "https://example.test/\n"; }))
        << read_text(FakeBrowser::received());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(uri_of("main"), dashboard);

    // The dashboard's page at another loopback port.
    const std::uint16_t served = port();
    lumivane::testing::on_runtime(rt, [&] { state->bound_port.store(served + 1); });
    EXPECT_EQ(error("main", "get_api_base"), "Command get_api_base not allowed by ACL");
    lumivane::testing::on_runtime(rt, [&] { state->bound_port.store(served); });
    EXPECT_EQ(value("get_api_base"), base());
  });
}

// `exit_app` unloads what the providers hold and ends the loop with code 0.
TEST_F(BridgeOnDesktop, ExitAppUnloadsTheModelsAndEndsTheLoop) {
  shell_testing::FakeOllama ollama({"llama3:8b", "qwen2:7b"});
  config::Settings settings;
  settings.ollama_url = ollama.url();
  settings.lmstudio_enabled = false;
  settings.setup_complete = true;
  std::atomic<bool> exited{false};
  const platform::LoopEnd end = run_shell(settings, [&] {
    ASSERT_TRUE(eventually([&] { return app->has_window("main") && bridge_ready("main"); }));
    // The reply may or may not reach the page before the loop ends.
    (void)eval("main", "window.__LUMIVANE_BRIDGE__.invoke('exit_app'); return true;");
    exited = eventually([&] { return !loop_running(); });
  });
  EXPECT_TRUE(exited) << "the loop did not end";
  EXPECT_EQ(end.code, 0);
  EXPECT_FALSE(end.restart);
  EXPECT_THAT(ollama.unloads(), ::testing::UnorderedElementsAre("llama3:8b", "qwen2:7b"));
}

// Pressing a drag region of the splash page and moving the pointer moves the splash window.
TEST_F(BridgeOnDesktop, DraggingTheSplashPageMovesItsWindow) {
  config::Settings settings;
  state = state::AppState::create(settings);
  platform::Handlers h;
  // Set once the page's press has reached the window as `start_dragging` and been answered.
  auto drag_started = std::make_shared<std::atomic<bool>>(false);
  h.page_call = [this, drag_started](platform::PageCall c, platform::PageReply r) {
    if (c.message.find("start_dragging") != std::string::npos)
      r = [drag_started, r = std::move(r)](bool ok, std::string text) {
        r(ok, std::move(text));
        drag_started->store(true);
      };
    shell::bridge::serve_page_call(app, state, memory, rt.executor(), std::move(c), std::move(r));
  };
  (void)drive(std::move(h), [&] {
    if (!loop_running()) return;
    [&] {
      ASSERT_TRUE(shell::splash::show(*app));
      ASSERT_TRUE(eventually([&] { return app->window_visible("splash") == true && bridge_ready("splash"); }));
      // A point on the page where the drag region itself is under the pointer (once the page
      // has drawn it), away from the rounded corners, which take no input.
      std::optional<nlohmann::json> at;
      const bool found = eventually([&] {
        at = eval("splash",
                  "for (let y = 24; y < innerHeight; y += 6) for (let x = 24; x < innerWidth; x += 6) {"
                  "  const e = document.elementFromPoint(x, y);"
                  "  if (e && e.hasAttribute('data-lumivane-drag-region')) return {x, y}; }"
                  "return null;");
        return at && at->is_object();
      });
      ASSERT_TRUE(found) << "the splash page has no drag region: "
                         << eval("splash", "return document.body.innerHTML.slice(0, 400);").value_or("?");
      std::optional<platform::testing::OnScreen> before = on_screen("Lumivane");
      ASSERT_TRUE(before && before->mapped);
      const int x = before->x + (*at)["x"].get<int>();
      const int y = before->y + (*at)["y"].get<int>();
      ASSERT_EQ(xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1"), 0);
      // The pointer moves only once the window has taken the drag over, however slow the build.
      ASSERT_TRUE(eventually([&] { return drag_started->load(); })) << "the press never started a drag";
      std::this_thread::sleep_for(100ms);
      for (int step = 1; step <= 10; ++step) {
        (void)xdotool("mousemove " + std::to_string(x + 12 * step) + " " + std::to_string(y + 8 * step));
        std::this_thread::sleep_for(30ms);
      }
      (void)xdotool("mouseup 1");
      EXPECT_TRUE(eventually([&] {
        std::optional<platform::testing::OnScreen> after = on_screen("Lumivane");
        return after && after->x == before->x + 120 && after->y == before->y + 80;
      })) << "the splash did not follow the pointer";
      (void)screenshot("bridge-splash-dragged");
    }();
    app->request_exit(0);
  });
}

}  // namespace
}  // namespace lumivane::desktop_testing

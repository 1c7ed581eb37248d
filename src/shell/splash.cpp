/*
 * Builds a hidden, undecorated window, reveals it once its page has loaded and closes it when boot
 * ends. `show` gives the window its theme background and a hook whose shared flag allows a single
 * reveal. `finish` is guarded by the memory's `boot_complete`; it applies the launch settings,
 * then closes the window or leaves that to the main window's first paint.
 */
#include "shell/splash.hpp"

#include <memory>

#include "config/names.hpp"
#include "shell/launch.hpp"
#include "shell/memory.hpp"
#include "shell/window_shape.hpp"
#include "shell/windows.hpp"
#include "support/log.hpp"

namespace lumivane::shell::splash {

namespace {

constexpr std::string_view kLog = "lumivane::splash";

platform::WindowConfig window_config(std::string_view theme) {
  platform::WindowConfig c;
  c.label = std::string(platform::kSplashWindow);
  c.title = std::string(windows::kWindowTitle);
  c.url = page_url();
  c.width = kWidth;
  c.height = kHeight;
  c.center = true;
  c.visible = false;
  c.decorations = false;
  c.resizable = false;
  c.maximizable = false;
  c.shadow = true;
  c.background = page_background(theme);
  return c;
}

}  // namespace

void splash_page_load_hook(const std::shared_ptr<std::atomic<bool>>& shown, platform::App& app, std::string_view label,
                           platform::PageLoad event) {
  if (event != platform::PageLoad::Finished) return;
  // Swapped only after the Finished test, so an event of another kind cannot use up the one
  // reveal.
  if (shown->exchange(true)) return;
  windows::show_and_focus(app, label);
}

void close(platform::App& app) { windows::close_splash(app); }

std::string page_url() {
  return std::string(config::kWebviewScheme) + "://" + std::string(config::kWebviewLoopbackHost) + "/splash";
}

platform::PageBackground page_background(std::string_view theme) {
  platform::PageBackground b;
  b.light = kPageBackgroundLight;
  b.dark = kPageBackgroundDark;
  b.scheme = theme == "light"  ? platform::PageBackground::Scheme::Light
             : theme == "dark" ? platform::PageBackground::Scheme::Dark
                               : platform::PageBackground::Scheme::System;
  return b;
}

bool show(platform::App& app, std::string_view theme) {
  if (app.has_window(platform::kSplashWindow)) {
    windows::show_and_focus(app, platform::kSplashWindow);
    return true;
  }
  // Shared ownership lets the flag outlive this call, and copies of the hook still see the same
  // flag.
  auto shown = std::make_shared<std::atomic<bool>>(false);
  platform::PageLoadHook hook = [shown](platform::App& a, std::string_view label, platform::PageLoad e) {
    splash_page_load_hook(shown, a, label, e);
  };
  support::Result<void> built = app.create_window(window_config(theme), std::move(hook));
  if (!built) {
    support::log_warn(kLog, "splash window failed: " + built.error());
    return false;
  }
  shell::window_shape::round_corners(app, platform::kSplashWindow, kCornerRadius);
  return true;
}

boost::asio::awaitable<void> finish(platform::AppHandle app, state::SharedState state, SharedMemory memory) {
  // Set before the first wait, so a second caller returns at once, even while the first is still
  // applying the launch settings.
  if (memory->boot_complete.exchange(true)) co_return;
  co_await shell::launch::apply_launch(app, state, memory);
  if (!shell::launch::main_awaiting_first_paint(*app, *memory)) close(*app);
}

}  // namespace lumivane::shell::splash

/*
 * Shows and focuses a window, and closes the splash if it exists, ignoring whatever the platform
 * calls return.
 */
#include "shell/windows.hpp"

namespace lumivane::shell::windows {

void show_and_focus(platform::App& app, std::string_view label) {
  (void)app.show_window(label);
  (void)app.focus_window(label);
}

void close_splash(platform::App& app) {
  if (app.has_window(platform::kSplashWindow)) (void)app.close_window(platform::kSplashWindow);
}

}  // namespace lumivane::shell::windows

#pragma once
// What the shell's windows share: their title, showing one in front, and closing the splash.
// Used by the main window's launch and by the splash window, so neither needs the other.
#include <string_view>

#include "platform/platform.hpp"

namespace lumivane::shell::windows {

inline constexpr std::string_view kWindowTitle = "Lumivane";

// Shows the window, then focuses it; failures dropped, the focus tried in any case.
void show_and_focus(platform::App& app, std::string_view label);

// Asks the splash window to close, when there is one; the window-event handler then runs the
// boot finish. Failures are dropped.
void close_splash(platform::App& app);

}  // namespace lumivane::shell::windows

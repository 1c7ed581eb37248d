// Xlib's macros (None, Status, ...) clash with GoogleTest's names: kept out of the test files.
#include <gdk/gdkx.h>

#include <string_view>

namespace lumivane::desktop_testing {

bool window_manager_running() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen || !GDK_IS_X11_SCREEN(screen)) return false;
  const char* name = gdk_x11_screen_get_window_manager_name(screen);
  return name && std::string_view(name) != "unknown";
}

}  // namespace lumivane::desktop_testing

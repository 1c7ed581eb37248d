/*
 * Fills the X11 root window with one colour: clearing shows the new background, and flushing sends
 * the requests.
 */
#include <gdk/gdkx.h>

#include <cstdint>

namespace lumivane::platform::testing {

void paint_root_window(std::uint32_t rgb) {
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window root = GDK_ROOT_WINDOW();
  XSetWindowBackground(x, root, rgb);
  XClearWindow(x, root);
  XFlush(x);
}

}  // namespace lumivane::platform::testing

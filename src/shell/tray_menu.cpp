/*
 * Hides the tray menu and opens one of its pages in the main window. Opening begins with the same
 * hide that other callers use, so blur hides still waiting lapse before the main window appears.
 */
#include "shell/tray_menu.hpp"

#include <array>

#include "shell/launch.hpp"
#include "shell/memory.hpp"

namespace lumivane::shell::tray {

void hide_tray_menu(Memory& memory, platform::App& app) {
  memory.tray_menu_blur_hide_gen.fetch_add(1);
  if (app.has_window(platform::kTrayMenuWindow)) (void)app.hide_window(platform::kTrayMenuWindow);
}

bool is_tray_page(std::string_view path) {
  static constexpr std::array<std::string_view, 5> kPages{"/models", "/settings", "/providers", "/providers?p=ollama",
                                                          "/providers?p=lmstudio"};
  // Only whole strings match, so "/providers?p=other" is refused although "/providers" is listed.
  for (std::string_view page : kPages)
    if (path == page) return true;
  return false;
}

boost::asio::awaitable<void> tray_menu_open_page(platform::AppHandle app, state::SharedState state, SharedMemory memory,
                                                 std::string path) {
  hide_tray_menu(*memory, *app);
  const config::Settings settings = state->settings.live();
  const auto port = static_cast<std::uint16_t>(state->bound_port.load());
  launch::show_main_window(*app, memory, settings, port, std::move(path));
  // The window is shown before this await, so recording the interface cannot delay it.
  co_await launch::remember_interface(state, "app");
}

}  // namespace lumivane::shell::tray

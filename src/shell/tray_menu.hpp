#pragma once
// The tray menu's part that the dashboard commands use: hiding the menu, the pages it may
// open in the main window, and opening one. The blur generation counter (in the shell's
// memory) cancels pending blur hides: a blur hide acts only while the counter still holds the
// value it was scheduled with.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/platform.hpp"
#include "shell/memory_fwd.hpp"
#include "state/app_state.hpp"

namespace lumivane::shell::tray {

// Cancels pending blur hides (always, even without a tray menu), then hides the tray-menu
// window when it exists. Errors are dropped. Any thread.
void hide_tray_menu(Memory& memory, platform::App& app);

// True for exactly "/models", "/settings", "/providers", "/providers?p=ollama" and
// "/providers?p=lmstudio", compared byte for byte.
bool is_tray_page(std::string_view path);

// Hides the tray menu, shows the main window at `path` (any path; callers check it first) for
// the live settings and the bound port, then records "app" as the last interface when the
// launch settings ask for that. Runtime thread.
boost::asio::awaitable<void> tray_menu_open_page(platform::AppHandle app, state::SharedState state, SharedMemory memory,
                                                 std::string path);

}  // namespace lumivane::shell::tray

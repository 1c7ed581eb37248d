#pragma once
// The status icon and the tray menu: one icon ("lumivane-tray") whose tooltip says whether
// Ollama and LM Studio answer, and whose left click opens or hides the tray-menu window, a
// small frameless window with the dashboard's "/tray-menu" page placed under the pointer. The
// menu hides itself shortly after it loses the focus.
//
// Hiding the menu and the pages it may open live in shell/tray_menu.hpp; the blur generation
// counter and the update hooks in the shell's memory (shell/memory.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/platform.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "shell/memory_fwd.hpp"
#include "shell/telemetry.hpp"
#include "shell/tray_menu.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"

namespace lumivane::shell::tray {

inline constexpr std::string_view kTrayId = "lumivane-tray";
inline constexpr std::string_view kTrayTitle = "Lumivane";
inline constexpr std::string_view kInitialTooltip = "Lumivane";
inline constexpr double kMenuWidth = 400;
inline constexpr double kMenuHeight = 520;
inline constexpr double kMenuCornerRadius = 16;
inline constexpr std::chrono::milliseconds kBlurHideDelay{300};
inline constexpr std::chrono::milliseconds kTooltipInterval{5000};

// What the tray's tasks run with. The delays are injectable for tests.
struct Context {
  boost::asio::any_io_executor executor;
  runtime::Clock* clock = &runtime::system_clock();
  std::chrono::milliseconds blur_delay = kBlurHideDelay;
  std::chrono::milliseconds tooltip_interval = kTooltipInterval;
  // The tray menu's page views; none sends nothing.
  telemetry::SharedTelemetry telemetry;
  // The shell's memory: the server's start, the blur generation, the update hooks.
  SharedMemory memory;
};
using SharedContext = std::shared_ptr<const Context>;

// The update badge's part in the tray: the periodic checker started by setup (main thread),
// the check asked for by each opening of the menu (runtime thread), and the redraw after the
// menu's first page load (main thread). Each gets the application and the tray id and must not
// block; unset ones do nothing. Set them before `setup`. The redraw draws into a copy of
// `tray_icon_image()` and hands it to `App::set_tray_icon`. Kept in the shell's memory.
struct UpdateHooks {
  std::function<void(platform::App& app, std::string_view tray_id)> spawn_checker;
  std::function<void(platform::App& app, std::string_view tray_id)> check_if_stale;
  std::function<void(platform::App& app, std::string_view tray_id)> apply;
};
void set_update_hooks(Memory& memory, UpdateHooks hooks);

// The built-in icon decoded: 64 x 64 RGBA, black, the glyph in the alpha channel, flagged as a
// template image. Fails with "bundled tray icon is a valid PNG" only for a broken build.
support::Result<platform::TrayImage> tray_icon_image();

// "Lumivane | Ollama {on|off} ({n} loaded) | LM Studio {on|off} ({n} loaded)".
std::string format_tooltip(const state::StatusSnapshot& status);

// Builds the icon with its click handler and starts the update checker and the tooltip task.
// Fails only when the icon cannot be built (a broken image, a taken id); then no task starts.
// Without a tray host the application keeps running: one WARN names the dashboard's address
// (once the server has bound its port). Main thread (the setup step).
support::Result<void> setup(platform::AppHandle app, state::SharedState state, SharedContext context);

// Opens the tray menu under `click` (physical pixels), building it the first time, or hides it
// when it is visible. Before the server's start is settled it waits for it: the menu's page is
// built for the port bound. Runtime thread.
boost::asio::awaitable<void> toggle_tray_menu(platform::AppHandle app, state::SharedState state, SharedContext context,
                                              platform::Point click);

// The menu's window as it is built: hidden, frameless, kept above, on every workspace, off the
// taskbar, 400 x 520, not resizable.
platform::WindowConfig tray_menu_window_config(std::string url);

// Where the menu goes. Everything is in logical pixels, y growing downward.
struct MenuPlacement {
  double cx = 0;  // the pointer
  double cy = 0;
  double x = 0;  // the window's top-left corner
  double y = 0;
  std::optional<std::size_t> monitor;  // the monitor chosen, an index into the list
};
// Under a top menu bar: the pointer (physical) divided by `scale`; the first monitor whose
// frame holds it (left/top inclusive), else the first holding its x; x centred on the pointer
// and clamped to that monitor's work area, y the work area's top. Without a monitor:
// (cx - 200, cy).
MenuPlacement compute_tray_menu_position_macos(double scale, platform::Point pointer,
                                               const std::vector<platform::Monitor>& monitors);
// The same, but for a pointer in the lower half of its monitor (a bottom panel) the window's
// bottom sits on the work area's bottom.
MenuPlacement compute_tray_menu_position(double scale, platform::Point pointer,
                                         const std::vector<platform::Monitor>& monitors);

// Reads the scale, the pointer (else `click`) and the monitors, logs DEBUG "tray menu position"
// and moves the window. Errors are dropped. Main thread (display queries answer at once there).
void position_tray_menu(platform::App& app, platform::Point click);

// Cancels the pending blur hides and starts one for the new generation (the menu lost focus).
void schedule_tray_menu_blur_hide(platform::AppHandle app, SharedContext context);
// After the delay: hides the menu when the generation is still `generation` and the menu is
// visible and not focused.
boost::asio::awaitable<void> blur_hide(platform::AppHandle app, SharedContext context, std::uint64_t generation);

// Sets the icon's tooltip from the last published status. Runtime thread.
void update_tooltip(platform::App& app, const state::AppState& state);
// Updates the tooltip at once and then every interval until `shutting_down` is set.
boost::asio::awaitable<void> tooltip_task(platform::AppHandle app, state::SharedState state, SharedContext context);

}  // namespace lumivane::shell::tray

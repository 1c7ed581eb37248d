#pragma once
// The program's spine: start-up in its fixed order, the event loop on the main thread, and
// the callbacks through which the platform reports back (setup step, window events, run
// events).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/platform.hpp"
#include "shell/boot.hpp"
#include "shell/memory.hpp"
#include "shell/telemetry.hpp"
#include "shell/tray.hpp"
#include "state/app_state.hpp"

namespace lumivane::shell {

inline constexpr std::string_view kLogTarget = "lumivane";

// What the callbacks share: the application handle, the shared state, the shell's own memory,
// the telemetry object and the async runtime's executor, plus the server's pieces for the boot
// task.
struct Shell {
  platform::AppHandle app;
  state::SharedState state;
  // What this shell remembers while it runs (boot, launch, tray, update badge, bridge); its
  // own, not shared with any other shell in the process.
  SharedMemory memory = std::make_shared<Memory>();
  shell::telemetry::SharedTelemetry telemetry;
  boost::asio::any_io_executor executor;
  shell::boot::ServerParts server_parts;
  // The tray menu's focus changes (the tray module's blur-hide machinery); unset: ignored.
  std::function<void()> tray_menu_focused;
  std::function<void()> tray_menu_blurred;
  // The status icon and the tray menu; unset: the setup step builds no icon.
  shell::tray::SharedContext tray;
};

// Gives the shell its status icon and tray menu: the setup step builds the icon, and the tray
// menu's focus changes drive its blur hide. `context.executor` and `context.telemetry` are
// taken from the shell, and so is `context.memory`.
void use_tray(Shell& shell, shell::tray::Context context = {});

// The command line: `--headless` forces the windowless platform; anything else is reported
// and ignored.
struct Options {
  bool headless = false;
  std::vector<std::string> unknown;
};
Options parse_args(int argc, const char* const* argv);

// Once, on the main thread, when the loop is ready: spawns the boot task and starts the usage
// heartbeat (both detached), then sets up the status icon (its failure is the step's).
support::Result<void> setup_step(const Shell& shell);

// "main": a close request hides the window and the dock icon instead (in a task);
// "tray-menu": a close request hides it at once, focus changes go to the tray hooks;
// "splash": the close goes ahead and a task runs the boot finish. Everything else: ignored.
void window_event_handler(const Shell& shell, std::string_view label, platform::WindowEvent& event);

// Ready: the usage telemetry reads the screen size (display queries answer from now on).
// An exit request without a code (the platform's own, e.g. when the last window closed) is
// refused; one with a code goes ahead. Other run events are ignored.
void run_event_handler(const Shell& shell, platform::RunEvent& event);

// The three callbacks bound to `shell`.
platform::Handlers make_handlers(std::shared_ptr<const Shell> shell);

// Starts Lumivane and runs it until an exit request passes; the process ends here with the
// loop's exit code (or starts again after a restart request). SIGINT and SIGTERM run the
// shutdown sequence; a second signal ends the process at once.
[[noreturn]] void run(int argc, char** argv);

}  // namespace lumivane::shell

#pragma once
// The background update check and the badge that shows its answer: a dot drawn into the tray
// icon, the dock badge "1" (the launcher-entry signal on Linux) and the event
// "update-available" to every page. Installing is the dashboard's business (through the
// updater's page commands), not this module's.
//
// The operations take the application handle, the shell's memory and the tray id; what else
// they need (the runtime, the clock, the updater, the tray icon and the badge sender) is the
// module's environment, kept in the shell's memory (`set_environment` at start-up; tests set
// their own). The memory keeps the last check's time and the version it found too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/platform.hpp"
#include "platform/tray.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "shell/memory_fwd.hpp"
#include "shell/tray.hpp"
#include "support/result.hpp"
#include "updater/updater.hpp"

namespace lumivane::shell::update_badge {

inline constexpr std::string_view kTrayId = tray::kTrayId;
inline constexpr std::string_view kUpdateAvailableEvent = "update-available";
inline constexpr std::chrono::seconds kFirstCheckAfter{15};
inline constexpr std::chrono::seconds kCheckPeriod{600};
inline constexpr std::chrono::seconds kStaleAfter{60};

// Draws the badge dot into `image`: with r = min(w, h) * 0.2 and R = 1.25 r around the centre
// (w - R, R), in single precision with pixel centres at (x + 0.5, y + 0.5), a pixel at
// distance <= r becomes FF 3B 30 FF and one at distance <= R keeps its colour with alpha 0.
void draw_dot(platform::TrayImage& image);

// What the operations use besides the application handle (which brings the tray and the pages).
struct Environment {
  boost::asio::any_io_executor executor;
  runtime::Clock* clock = &runtime::system_clock();
  // The application's updater, or the text of why there is none.
  std::function<support::Result<std::shared_ptr<const updater::Updater>>()> updater;
  // The badge where this desktop's docks read it, besides the platform's own: "1", or none to
  // clear it (`send_launcher_badge` in the application).
  std::function<void(std::optional<std::string> label)> launcher_badge;
};

void set_environment(Memory& memory, std::shared_ptr<const Environment> environment);
std::shared_ptr<const Environment> environment(const Memory& memory);

// The updater the build describes: its endpoint and key, the running version, and the install
// tree taken at start-up.
updater::Config build_updater_config();

// Starts the periodic checker: a check 15 s from now, then each 600 s after the last ended.
runtime::TaskHandle spawn_checker(platform::AppHandle app, SharedMemory memory, std::string tray_id);
// Starts one check in a task of its own unless one started less than 60 whole seconds ago;
// the task when one was started.
std::optional<runtime::TaskHandle> check_if_stale(platform::AppHandle app, SharedMemory memory, std::string tray_id);
// One check; on success the memory's `available_version` takes its answer and `apply` shows
// it; a failure is logged at DEBUG and changes nothing.
boost::asio::awaitable<void> check_once(platform::AppHandle app, SharedMemory memory, std::string tray_id);
// Shows the memory's `available_version`: the event (only when a version is known), the tray
// icon `tray_id` (when it exists) as the embedded icon with or without the dot, and the badge.
void apply(platform::App& app, const Memory& memory, std::string_view tray_id);

// The badge as the launcher-entry signal on the session bus ("1": count 1, shown; none: hidden).
void send_launcher_badge(std::optional<std::string> label);

}  // namespace lumivane::shell::update_badge

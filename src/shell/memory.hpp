#pragma once
// What one shell remembers while it runs: the boot's progress and its finish, the launch
// settings' hold on the main window, the local server's start, the tray menu's blur generation,
// the update badge's environment and findings, the updater commands' last find, and the
// bridge's platform commands. Every value belongs to one shell (`Shell::memory`); its tasks,
// handlers and page commands reach it through their context, so two shells in one process
// keep apart.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "runtime/clock.hpp"
#include "shell/boot.hpp"
#include "shell/launch.hpp"
#include "shell/memory_fwd.hpp"
#include "shell/page_bridge.hpp"
#include "shell/tray.hpp"
#include "shell/update_badge.hpp"
#include "shell/updater_commands.hpp"
#include "updater/updater.hpp"

namespace lumivane::shell {

// A value behind an ordinary mutex, held only to read or replace it.
template <class T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct Memory {
  // ---- boot (shell/boot.hpp, shell/splash.hpp) ----
  // The last progress emitted; none before the first.
  Guarded<std::optional<boot::BootProgress>> boot_progress;
  // Set by the first boot finish; never cleared.
  std::atomic<bool> boot_complete{false};

  // ---- launch (shell/launch.hpp) ----
  // True while the launch settings keep the main window hidden: set by the boot finish,
  // cleared by show_main_window.
  std::atomic<bool> launch_hid_main{false};
  // The local server's start and the tasks waiting for it to settle. Runtime thread only.
  struct ServerStartWait {
    launch::ServerStart value;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters;
  } server_start;

  // ---- tray (shell/tray.hpp, shell/tray_menu.hpp) ----
  // Grows by one at a time (sequentially consistent); every increment cancels the blur hides
  // pending at that moment.
  std::atomic<std::uint64_t> tray_menu_blur_hide_gen{0};
  // The update badge's part in the tray.
  Guarded<tray::UpdateHooks> tray_update_hooks;

  // ---- update badge (shell/update_badge.hpp) ----
  Guarded<std::shared_ptr<const update_badge::Environment>> update_environment;
  // When the last check started (set at the start of every check, whatever its outcome).
  Guarded<std::optional<runtime::Clock::time_point>> last_update_check;
  // The newer version the last successful check found; none when it found nothing newer.
  Guarded<std::optional<std::string>> available_version;

  // ---- updater commands (shell/updater_commands.hpp) ----
  // Where the commands get their updater; unset: "the updater is not available".
  Guarded<updater_commands::UpdaterSource> updater_source;
  // The update the last page check found, for the install that follows it.
  Guarded<std::optional<updater::Update>> last_found_update;
  // True while an install runs.
  std::atomic<bool> installing{false};

  // ---- page bridge (shell/page_bridge.hpp) ----
  struct PlatformCommands {
    std::mutex mutex;
    std::map<std::string, bridge::PlatformCommand, std::less<>> bodies;
  } platform_commands;
};

}  // namespace lumivane::shell

#pragma once
// The application's badge where Linux docks and launchers read it: the session bus signal
// com.canonical.Unity.LauncherEntry.Update with the application's desktop-file URI and the
// properties "count" and "count-visible".
//
// Sending is done by a thread of its own (connecting to the bus and writing to it may wait),
// so `update` never blocks its caller; only the latest count is kept when updates come
// faster than the bus takes them. Without a session bus nothing is sent (and nothing fails).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace lumivane::shell {

inline constexpr std::string_view kLauncherEntryUri = "application://com.kestrelmoor.lumivane.desktop";
inline constexpr std::string_view kLauncherEntryInterface = "com.canonical.Unity.LauncherEntry";
inline constexpr std::string_view kLauncherEntryPath = "/com/kestrelmoor/lumivane/LauncherEntry";

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that
// socket exists; none without either.
std::optional<std::string> session_bus_address();

class LauncherEntry {
 public:
  // `address`: the bus to send on; none: `session_bus_address()` when the first update goes out.
  explicit LauncherEntry(std::optional<std::string> address = std::nullopt);
  ~LauncherEntry();
  LauncherEntry(const LauncherEntry&) = delete;
  LauncherEntry& operator=(const LauncherEntry&) = delete;

  // A count shows the badge with that number; none hides it (count 0, not visible).
  void update(std::optional<std::int64_t> count);
  // Waits until every update so far has been sent or dropped; false on timeout. For tests.
  bool flush(std::chrono::milliseconds timeout);

  // The process's one sender, on the session bus.
  static LauncherEntry& shared();

 private:
  void run();

  std::optional<std::string> address_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::optional<std::int64_t>> pending_;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lumivane::shell

#pragma once
// Usage telemetry: anonymous page views of the dashboard's screens and of the tray menu, and a
// named event once a minute ("heartbeat" while the user is around, "alive" while the
// application merely runs), sent to a usage-event collector with the install identifier kept
// beside the settings file.
//
// The process has one `Telemetry`. It keeps what changes while the application runs (screen
// size, the screen last viewed, the user's last activity) whether sending is on or not, and
// builds the events; sending is fire and forget: nobody waits for the collector, and a failed
// send is neither logged nor retried. A build without a collector host has no HTTP client and
// sends nothing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "platform/platform.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "state/app_state.hpp"

namespace lumivane::shell::telemetry {

// The file name of the install identifier, in the settings directory.
inline constexpr std::string_view kInstallIdFile = "install_id";

// The heartbeat's period, and the time without activity after which a user whose windows
// are all hidden or minimised counts as away.
inline constexpr std::chrono::seconds kHeartbeatPeriod{60};
inline constexpr std::chrono::seconds kAwayAfter{60};
// Each send's limit, connection included.
inline constexpr std::chrono::seconds kSendTimeout{5};

// `config::settings_path()` with its file name replaced by "install_id".
std::filesystem::path install_id_path();

// A UUID in any of its four text forms (hyphenated, 32 hex digits, hyphenated in braces,
// "urn:uuid:" and hyphenated; hex digits of either case), as lower-case hyphenated text.
// None when `text` is none of these.
std::optional<std::string> parse_uuid(std::string_view text);

// Reads the identifier from `path` (white space around it ignored, any UUID form); when the
// file is missing, unreadable or holds no UUID, makes a new random one and writes it there
// (36 characters, no line end; the directory made owner-only like the settings directory,
// the file 0600). Failures to write are ignored: the new identifier is used for this run.
std::string load_or_create_install_id(const std::filesystem::path& path);

// A reported screen: one of the fixed rows of `screen_for_path`'s table.
struct Screen {
  std::string_view path;
  std::string_view title;
  bool operator==(const Screen&) const = default;
};

inline constexpr Screen kDashboardScreen{"/", "Dashboard"};
inline constexpr Screen kTrayMenuScreen{"/tray-menu", "Tray menu"};

// The screen of a dashboard path: trailing slashes removed (nothing left counts as "/"),
// then compared exactly with "/", "/models", "/providers", "/settings", "/setup" and
// "/tray-menu". None for any other path.
std::optional<Screen> screen_for_path(std::string_view path);

// "tr-TR" for a locale that begins with "tr", else "en-US".
std::string_view language_for_locale(std::string_view locale);

// The operating system as events name it ("Linux" here) and the User-Agent of every send
// ("Mozilla/5.0 (X11; Linux x86_64) Lumivane/0.1.61", with the build's architecture).
std::string_view platform_name();
const std::string& user_agent();

// Where events go and how they name the application at the collector.
struct Collector {
  // "https://<host>/api/send"; empty: no collector, nothing is ever sent.
  std::string endpoint;
  // The payload's "hostname" and "website" (the collector's site identifier).
  std::string hostname;
  std::string website;
};

// The collector this build was configured with (none unless a host was given).
Collector build_collector();

// What changes while the application runs.
struct Activity {
  // Width "x" height, logical pixels.
  std::string screen_size = "0x0";
  std::optional<runtime::Clock::time_point> last_activity;
  Screen current_screen = kDashboardScreen;
};

class Telemetry {
 public:
  // The build's collector and the system clock.
  explicit Telemetry(std::string install_id);
  // `clock` gives the activity instants and drives the heartbeat; it must outlive the object.
  Telemetry(std::string install_id, Collector collector, runtime::Clock& clock = runtime::system_clock());

  const std::string& endpoint() const { return collector_.endpoint; }
  const std::string& install_id() const { return install_id_; }
  const std::string& version() const { return version_; }
  // False when there is no collector: every send is skipped.
  bool has_client() const { return client_.has_value(); }
  runtime::Clock& clock() const { return *clock_; }

  // A copy of the activity record.
  Activity activity() const;

  void set_screen_size(std::uint32_t width, std::uint32_t height);
  // The user did something now.
  void touch();
  // A page view of `screen`: it becomes the current screen and the user's last activity is
  // now, whatever `send` says; the event when `send` is on.
  std::optional<std::string> view(Screen screen, bool send, std::string_view locale);
  // The minute's named event for the current screen, or none when `send` is off: "alive"
  // when no window is visible and the user has done nothing for 60 whole seconds (or ever),
  // else "heartbeat".
  std::optional<std::string> heartbeat(bool send, bool window_visible, std::string_view locale,
                                       runtime::Clock::time_point now);
  // One event as sent: compact JSON, keys in ascending order; `name` only on named events.
  std::string event(Screen screen, std::optional<std::string_view> name, std::string_view locale,
                    std::string_view screen_size) const;

  // Sends `event` in a detached task on `executor` and returns at once; nothing for none.
  static void dispatch(const boost::asio::any_io_executor& executor, std::shared_ptr<Telemetry> telemetry,
                       std::optional<std::string> event);
  // One POST of `event` to the collector; completes when the answer's head arrived or the
  // send failed (the answer itself is dropped unread). At once without a collector.
  boost::asio::awaitable<void> post(std::string event) const;

 private:
  std::string install_id_;
  std::string version_;
  Collector collector_;
  std::optional<http::Client> client_;
  runtime::Clock* clock_;
  mutable std::mutex mutex_;
  Activity activity_;
};

using SharedTelemetry = std::shared_ptr<Telemetry>;

// Whether any of the shell's windows is visible and not minimised (a failed visibility query
// counts as hidden, a failed minimised query as not minimised).
bool any_window_visible(platform::App& app);

// Takes the primary display's size in logical pixels as the screen size, when the platform
// answers display queries and has a primary display; otherwise the size stays as it was. The
// windowing platform answers once its loop is ready (the run event Ready reads it again).
void read_screen_size(platform::App& app, Telemetry& telemetry);

// Reads the screen size (read_screen_size), then starts the heartbeat task on `executor`: a minute after start and
// every minute after, a named event for the live settings' `usage_data_enabled` and `locale`.
// The task runs until the process ends; the handle is for tests.
runtime::TaskHandle spawn_heartbeat(const boost::asio::any_io_executor& executor, platform::AppHandle app,
                                    state::SharedState state, SharedTelemetry telemetry);

// The page view of one dashboard report (the screen routes): for a known path the size is
// stored and the view made and sent per the live settings; an unknown path changes nothing.
// Runtime thread; completes once the view has been handed off.
boost::asio::awaitable<void> report_view(state::SharedState state, SharedTelemetry telemetry, std::string path,
                                         std::uint32_t width, std::uint32_t height);

// The tray menu's page view, each time the tray-menu window is shown. Runtime thread; does
// nothing without a telemetry object.
void report_tray_menu(const boost::asio::any_io_executor& executor, const state::SharedState& state,
                      const SharedTelemetry& telemetry);

}  // namespace lumivane::shell::telemetry

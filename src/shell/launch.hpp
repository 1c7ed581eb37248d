#pragma once
// The main window and its addresses, opening the dashboard in the browser, the launch
// settings' effect at the end of the boot, and the memory of the last interface used.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "platform/platform.hpp"
#include "shell/memory_fwd.hpp"
#include "state/app_state.hpp"

namespace lumivane::shell::launch {

// Appended to every page address of the local server; carries the application's version.
inline constexpr std::string_view kVersionQuery = "v=" LUMIVANE_VERSION;
inline constexpr std::string_view kDefaultDevPort = "1420";
inline constexpr double kMinWidth = 1024;
inline constexpr double kMinHeight = 640;
inline constexpr double kDefaultWidth = 1600;
inline constexpr double kDefaultHeight = 1000;

// The page at `path` (it begins with "/"): on the local server at 127.0.0.1 ("https" with
// TLS on; the port left out when it is the scheme's default) followed by "?v=0.1.61" (or
// "&v=..." when the path has a query); without the dashboard's files, the development
// server's address followed by the path, without the version.
std::string app_page_url(const config::Settings& settings, std::uint16_t port, std::string_view path);
// Same, with the presence of the dashboard's files given.
std::string app_page_url(const config::Settings& settings, std::uint16_t port, std::string_view path,
                         bool static_available);

// DEV_FRONTEND_URL when set; else "http://localhost:" and DEV_FRONTEND_PORT when that is set;
// else "http://localhost:1420". Values are taken as they are; a value that is not valid UTF-8
// counts as unset.
std::string dev_base_url();

// The tray-menu page's address; none when it does not form a valid URL.
std::optional<std::string> tray_menu_webview_url(const config::Settings& settings, std::uint16_t port);

// Whether `text` is an absolute URL.
bool is_valid_url(std::string_view text);

// Whether windows may load the development server when the dashboard's files are missing:
// DEV_FRONTEND_URL or DEV_FRONTEND_PORT is set (as dev_base_url reads them), or this is a
// development build (CMake's Debug type).
bool dev_frontend_allowed();

// The development server's address (dev_base_url) while the windows load the dashboard from
// it: a development server is allowed and the dashboard's files are missing. Else nothing.
std::optional<std::string> dev_page_origin();

// The local server's start as the boot task reports it to the shell's memory. The main window
// is built only for the port actually bound; a start that failed gives the window a local page
// with the failure. Runtime thread only.
struct ServerStart {
  enum class Phase { Pending, Bound, Failed };
  Phase phase = Phase::Pending;
  std::uint16_t port = 0;  // Bound
  std::string error;       // Failed
};
void report_server_bound(Memory& memory, std::uint16_t port);
void report_server_failed(Memory& memory, std::string error);
// The start as known now.
ServerStart server_start(const Memory& memory);
// Waits until the start is no longer pending, then answers it.
boost::asio::awaitable<ServerStart> wait_for_server_start(SharedMemory memory);
// The port to build pages for: waits until the start is no longer pending, then answers the
// port bound, or after a failed start the port known now (the main window shows the failure).
boost::asio::awaitable<std::uint16_t> port_once_started(state::SharedState state, SharedMemory memory);

// What the main window shows: an address, or a local document (the failure of the server's
// start, or the missing dashboard) when no address can serve it.
struct MainPage {
  std::string url;
  std::optional<std::string> html;
};
// The page for `path` at `port`: the server's failure once its `start` failed; the local page
// about missing dashboard files when they are missing and the development server is not
// allowed; else app_page_url.
MainPage main_page(const ServerStart& start, const config::Settings& settings, std::uint16_t port,
                   std::string_view path);
// Same, with the presence of the dashboard's files given.
MainPage main_page(const ServerStart& start, const config::Settings& settings, std::uint16_t port,
                   std::string_view path, bool static_available);

// A small local HTML document with a title and a message (both escaped).
std::string local_error_page(std::string_view title, std::string_view message);

// The dashboard's address for the browser: the scheme, `public_hostname` and the port unless
// it is the scheme's default; no path, no version.
std::string browser_url(const config::Settings& settings, std::uint16_t port);
// The local server's address on the loopback address: the same, with "127.0.0.1".
std::string loopback_base_url(const config::Settings& settings, std::uint16_t port);

// The main window's size: `window_width` when at least 1024, else 1600; `window_height` when
// at least 640, else 1000; each on its own.
struct WindowSize {
  double width = 0;
  double height = 0;
  bool operator==(const WindowSize&) const = default;
};
WindowSize main_window_size(const config::Settings& settings);

// How the main window is built: centred, hidden until its page has loaded, decorated,
// resizable, at least 1024 x 640.
platform::WindowConfig main_window_config(const config::Settings& settings, std::string url);

// Shows the window, then focuses it; failures dropped, the focus tried in any case.
void show_and_focus(platform::App& app, std::string_view label);

// The main window's page-load hook: on the first finished load (`shown` swapped atomically)
// and unless the launch settings keep the window hidden then (the memory's `launch_hid_main`),
// maximises the window when `maximize`, shows and focuses it and closes the splash. Later
// loads do nothing.
void main_page_load_hook(const std::shared_ptr<std::atomic<bool>>& shown, bool maximize, const Memory& memory,
                         platform::App& app, std::string_view label, platform::PageLoad event);

// Builds the main window on `page` with its page-load hook (maximise flag from
// `window_maximized` at build time). A failed build logs WARN "main window failed: {}"; the
// next show_main_window tries again.
void build_main_window(platform::App& app, const SharedMemory& memory, const config::Settings& settings, MainPage page);
void build_main_window(platform::App& app, const SharedMemory& memory, const config::Settings& settings,
                       std::string url);

// Clears the launch settings' hold on the main window, shows the dock icon, then builds the
// main window (on main_page for `path`, "/" when none) or, when it exists, moves it to `path`
// (when given) and shows and focuses it.
void show_main_window(platform::App& app, const SharedMemory& memory, const config::Settings& settings,
                      std::uint16_t port, std::optional<std::string> path = std::nullopt);

// True while the main window exists, is not kept hidden by the launch settings and has not
// shown itself yet.
bool main_awaiting_first_paint(platform::App& app, const Memory& memory);

// Opens browser_url in the default browser; a failure is dropped.
void open_browser_url(platform::App& app, const config::Settings& settings, std::uint16_t port);

// The launch settings' effect at the end of the boot (the first run always shows the main
// window; later runs show it or keep it and the dock icon hidden as `launch.open_app` says,
// and open the browser when `launch.open_browser` is on). Waits for the server's start first
// and uses the port it bound; after a failed start the browser is not opened (whatever answers
// on that port is not ours) and the main window shows the failure.
boost::asio::awaitable<void> apply_launch(platform::AppHandle app, state::SharedState state, SharedMemory memory);

// With `launch.remember_last` on, stores `kind` ("app" or "browser") as `last_interface`
// and saves the settings; otherwise changes nothing. Queued behind other saves, and the switch
// is read in this save's turn, so a save just before that turns it off is not overtaken. A
// failed save is dropped.
boost::asio::awaitable<void> remember_interface(state::SharedState state, std::string kind);

}  // namespace lumivane::shell::launch

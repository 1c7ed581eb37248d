#pragma once
// The desktop shell's only door to the windowing world: windows told apart by label, events
// to pages, window and run events, the dock, the opener and process facilities, jobs on the
// main thread and the main-thread event loop.
//
// Every operation may be called from any thread; an implementation carries window work out
// on the main thread. Operations never throw: they report failure as an `support::Result<void>` with the
// error text, and the shell drops most of them. Callbacks (the loop's handlers and the page
// load hooks) always run on the main thread, one at a time, and must not block: they spawn
// tasks on the async runtime for anything that waits.
//
// Implementations: `HeadlessApp` (platform/headless.hpp), which runs the same loop without
// any window, and the GTK one (platform/gtk_app.hpp), for a desktop with a display. `make_app`
// picks one.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tray.hpp"
#include "support/result.hpp"

namespace lumivane::platform {

// The shell's three windows.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSplashWindow = "splash";
inline constexpr std::string_view kTrayMenuWindow = "tray-menu";

// What a window shows where its page has not painted yet: the page's own background colour
// (0xRRGGBB) for each scheme, and the scheme the page uses. `System` follows the desktop's
// dark-theme preference, as the page's `prefers-color-scheme` does.
struct PageBackground {
  enum class Scheme { Light, Dark, System };
  std::uint32_t light = 0xFFFFFF;
  std::uint32_t dark = 0x000000;
  Scheme scheme = Scheme::System;
};

// The colour of `background` on a desktop that prefers dark colours or not.
inline std::uint32_t background_colour(const PageBackground& background, bool desktop_prefers_dark) {
  const bool dark = background.scheme == PageBackground::Scheme::Dark ||
                    (background.scheme == PageBackground::Scheme::System && desktop_prefers_dark);
  return dark ? background.dark : background.light;
}

// How a window is built. Sizes are logical pixels; the platform clamps them to what a window
// can have (see platform/window_size.hpp), so any double is accepted.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // the page: http(s) or the shell's own scheme for embedded pages
  // When set, the window shows this document instead of loading `url`; `url` (may be empty)
  // is then the document's base address. For local pages such as an error text.
  std::optional<std::string> html;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = true;
  bool visible = false;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool all_workspaces = false;  // shown on every workspace of the desktop
  // The window's colour from its first frame until its page paints; unset: the platform's own.
  std::optional<PageBackground> background;
};

enum class PageLoad { Started, Finished };

class App;

// Called on the main thread for every page-load event of the window it was built with.
using PageLoadHook = std::function<void(App& app, std::string_view label, PageLoad event)>;

// A window event as the window-event handler sees it.
struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Blurred, Destroyed };
  Kind kind = Kind::CloseRequested;
  // CloseRequested only: the handler sets it to keep the window.
  bool prevent_close = false;
};

// A run event as the run-event handler sees it.
struct RunEvent {
  enum class Kind {
    Ready,          // the loop has started (after the setup step)
    ExitRequested,  // someone asks the loop to end; `code` is none when the platform asks on its own
    Exit,           // the loop is ending; the last event
  };
  Kind kind = Kind::Ready;
  std::optional<int> code;
  // ExitRequested only: the handler sets it to refuse the request.
  bool prevent_exit = false;
};

// ---- page bridge ----------------------------------------------------------------------
// A call from a page through the bridge: the calling window, the address of the page that
// called (the top frame; pages in subframes cannot reach the bridge) and the page's message as
// JSON text, {"cmd": name, "args": object}, at most kMaxPageMessage bytes.
struct PageCall {
  std::string label;
  std::string url;
  std::string message;
};
inline constexpr std::size_t kMaxPageMessage = 4 << 20;
// The one answer to a call: `ok` with the value as JSON text, or not `ok` with the error text
// the page's promise rejects with. Any thread; only the first answer counts.
using PageReply = std::function<void(bool ok, std::string text)>;

// The three callbacks of the event loop.
struct Handlers {
  // Once, when the loop is ready. An error ends the loop at once (LoopEnd::setup_error).
  std::function<support::Result<void>()> setup;
  std::function<void(std::string_view label, WindowEvent& event)> window_event;
  std::function<void(RunEvent& event)> run_event;
  // Another start of the application in the same desktop session handed over to this one
  // (which usually shows its main window). Only implementations that keep one instance per
  // session call it.
  std::function<void()> second_instance;
  // A page called the bridge (main thread; must not block: answer later through the reply).
  // Unset: every call fails.
  std::function<void(PageCall call, PageReply reply)> page_call;
  // Whether the window may show `url` (a page's own navigation or a new window it asks
  // for; main thread, must not block). Refused addresses are not loaded; a refused link the
  // user followed, or a new window, goes to the opener (which takes only http, https, mailto
  // and tel). Unset: everything is allowed. Whatever it says, windows show no frames: no
  // subframe gets a document, and "about:srcdoc" and "about:blank" are never loaded (besides
  // the window's own document, see WindowConfig::html).
  std::function<bool(std::string_view label, std::string_view url)> allow_navigation;
};

// How the loop ended.
struct LoopEnd {
  int code = 0;
  bool restart = false;     // a restart was requested: the caller starts the program again
  std::string setup_error;  // the setup step failed with this text
  // This start found the application running in the session and handed over to it; no
  // handler ran and the caller just ends (with `code`, 0).
  bool handed_over = false;
};

// Size and state of a window, as the platform reports it.
struct WindowGeometry {
  double width = 0;
  double height = 0;
  bool maximized = false;
};

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A display. Frame and work area (the part that panels and docks leave free) are in physical
// pixels of the desktop's coordinate space, y growing downward; logical = physical / scale.
struct Monitor {
  std::string name;
  Rect frame;
  Rect work_area;
  double scale_factor = 1;
  bool primary = false;
};

class App {
 public:
  virtual ~App() = default;

  // "headless", or the windowing implementation's name.
  virtual std::string_view name() const = 0;

  // ---- windows -------------------------------------------------------------------------
  // Builds a window; fails when a window with that label exists already.
  virtual support::Result<void> create_window(WindowConfig config, PageLoadHook on_page_load) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual support::Result<void> show_window(std::string_view label) = 0;
  virtual support::Result<void> hide_window(std::string_view label) = 0;
  virtual support::Result<void> focus_window(std::string_view label) = 0;
  virtual support::Result<void> maximize_window(std::string_view label) = 0;
  virtual support::Result<void> set_window_size(std::string_view label, double width, double height) = 0;
  // Moves the window's top-left corner to (x, y), logical pixels.
  virtual support::Result<void> set_window_position(std::string_view label, double x, double y) = 0;
  virtual support::Result<void> navigate_window(std::string_view label, std::string url) = 0;
  // Asks the window to close: the window-event handler sees CloseRequested and may keep it.
  // When the last window goes, the platform raises an exit request without a code.
  virtual support::Result<void> close_window(std::string_view label) = 0;
  // None when there is no such window or the query fails.
  virtual std::optional<bool> window_visible(std::string_view label) = 0;
  virtual std::optional<WindowGeometry> window_geometry(std::string_view label) = 0;
  // Whether the window is minimised (iconified); none when there is no such window or the
  // query fails.
  virtual std::optional<bool> window_minimized(std::string_view label) = 0;
  // Whether the window has the keyboard focus; none when there is no such window.
  virtual std::optional<bool> window_focused(std::string_view label) = 0;
  // Rounded corners for a frameless window; main thread only.
  virtual support::Result<void> set_corner_radius(std::string_view label, double radius) = 0;

  // ---- the page bridge's window commands ---------------------------------------------------
  // The scale factor of the window's display (logical = physical / scale); none when there is
  // no such window.
  virtual std::optional<double> window_scale_factor(std::string_view label) { return std::nullopt; }
  // Starts moving the window with the pointer (the mouse button is held on a drag region).
  virtual support::Result<void> start_dragging(std::string_view label) { return support::fail("not supported"); }
  // Maximises the window, or restores it when it is maximised.
  virtual support::Result<void> toggle_maximize(std::string_view label) { return support::fail("not supported"); }
  // Runs `body` as the body of an async JavaScript function in the window's page (main world,
  // top frame) and hands its awaited value, as JSON text, to `done` (main thread). For tests
  // and diagnostics of the windows; pages cannot reach it.
  virtual void evaluate_script(std::string_view label, std::string body,
                               std::function<void(support::Result<std::string>)> done) {
    done(support::fail("not supported"));
  }

  // ---- displays and pointer ------------------------------------------------------------
  // None when the query fails (no display, or the loop is not running). These ask the
  // windowing system, so called off the main thread they wait for it (briefly, bounded).
  virtual std::optional<std::vector<Monitor>> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  // The pointer's position, physical pixels.
  virtual std::optional<Point> cursor_position() = 0;

  // ---- TLS -----------------------------------------------------------------------------
  // Pages accept this certificate (PEM) for these host names, and only for them; every other
  // certificate problem still fails the load.
  virtual support::Result<void> trust_certificate(std::string pem, std::vector<std::string> hosts) = 0;

  // ---- status icons (platform/tray.hpp) --------------------------------------------------
  // Builds the icon `config.id`; fails when that id is taken or the image is not valid. The
  // icon stays until the loop ends; its handlers run on the main thread.
  virtual support::Result<void> create_tray(TrayConfig config) = 0;
  virtual bool has_tray(std::string_view id) = 0;
  // A template image is tinted for the host (see `host_image`); the argument is kept as given.
  virtual support::Result<void> set_tray_icon(std::string_view id, TrayImage image) = 0;
  virtual support::Result<void> set_tray_tooltip(std::string_view id, std::string text) = 0;

  // ---- events to pages -----------------------------------------------------------------
  // Sends the event `name` with a JSON payload to every page.
  virtual support::Result<void> emit(std::string_view name, std::string payload_json) = 0;

  // ---- dock ----------------------------------------------------------------------------
  virtual support::Result<void> set_dock_visible(bool visible) = 0;
  // None removes the badge.
  virtual support::Result<void> set_badge_label(std::optional<std::string> label) = 0;

  // ---- opener --------------------------------------------------------------------------
  // Opens the address in the user's default handler (browser, mail, ...), detached. Only
  // http, https, mailto and tel addresses are opened (see `openable_url`).
  virtual support::Result<void> open_url(std::string url) = 0;

  // ---- process -------------------------------------------------------------------------
  // Raises an exit request with `code`; when the run-event handler lets it pass, the loop
  // ends with that code.
  virtual void request_exit(int code) = 0;
  // Ends the loop with a restart request (exit request with code 0 and LoopEnd::restart).
  virtual void request_restart() = 0;

  // ---- main thread ---------------------------------------------------------------------
  // Queues `job` for the main thread; fails once the loop has ended.
  virtual support::Result<void> run_on_main_thread(std::function<void()> job) = 0;
  virtual bool on_main_thread() const = 0;

  // ---- the event loop ------------------------------------------------------------------
  // Runs the loop on the calling thread, which becomes the main thread, until an exit
  // request passes. Once per App.
  virtual LoopEnd run(Handlers handlers) = 0;
};

using AppHandle = std::shared_ptr<App>;

// Which implementation the binary asked for and why.
struct Choice {
  bool headless = true;
  std::string reason;  // for the log
};

// Headless when asked for (`--headless`) or when neither DISPLAY nor WAYLAND_DISPLAY is set.
// `display` and `wayland_display` are the variables' values (none when unset).
Choice choose(bool headless_flag, std::optional<std::string> display, std::optional<std::string> wayland_display);
// Reads the environment.
Choice choose(bool headless_flag);

// What a page on the embedded scheme gets for one request.
struct EmbeddedResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};
// Answers a request of a page to the application's own scheme: the path (decoded, beginning
// with "/") and the query (without "?", empty when none). Called on the main thread.
using EmbeddedSource = std::function<EmbeddedResponse(std::string_view path, std::string_view query)>;

// The embedded dashboard files answering the embedded scheme: the entry of the path, else of
// path + ".html", else "/index.html"; 404 when the table is empty.
EmbeddedSource dashboard_source();

struct AppOptions {
  // The URL scheme of the pages built into the application ("lumivane"), and the one host
  // they are served under ("localhost"; empty: any host).
  std::string embedded_scheme;
  std::string embedded_host;
  // What answers the embedded scheme; none: `dashboard_source()`.
  EmbeddedSource embedded_source;
  // The application id; empty: the application's identifier. With `unique`, a second start in
  // the same desktop session hands over to the first (Handlers::second_instance) and ends.
  std::string application_id;
  bool unique = true;
  // Where pages keep their storage (local storage, cache); empty: nothing is kept on disk.
  std::string data_directory;
};

// Whether `url` is an address the opener hands to the desktop: http, https, mailto or tel
// (scheme in any letter case), without white space or control characters.
bool openable_url(std::string_view url);

// The implementation for `choice`: the GTK one for a windowed choice, when the display opens;
// else the headless one (`choice` then says headless and why). A GTK application must run its
// loop on the thread that called make_app. The first form serves the dashboard files under
// `embedded_scheme` for any host, keeps one instance per session and page storage in the
// user's data directory.
AppHandle make_app(Choice& choice, std::string_view embedded_scheme);
AppHandle make_app(Choice& choice, AppOptions options);

// The page storage directory of a desktop session: $XDG_DATA_HOME (or ~/.local/share), then the
// application's identifier.
std::string default_data_directory();

}  // namespace lumivane::platform

/*
 * Decides what the user sees once the local server has bound or failed, and builds the addresses
 * and the main window for it. A report stores the server's result in the shell's memory and wakes
 * the tasks waiting for it; apply_launch then reads the live settings and opens the main window,
 * the browser, both or neither. The window is created hidden with a served page, a development
 * page or a built-in error page, and its load hook reveals it. The flag launch_hid_main, shared
 * through the memory, keeps that hook from showing a window the launch choice has hidden.
 */
#include "shell/launch.hpp"

#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "api/server.hpp"
#include "platform/platform.hpp"
#include "runtime/task.hpp"
#include "shell/memory.hpp"
#include "shell/windows.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace lumivane::shell::launch {

namespace {

// Unset and invalid UTF-8 both give none, but a variable that is set and empty gives an empty
// string and so counts as set. The text is copied because a later change to the environment may
// invalidate getenv's pointer.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!support::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// "{scheme}://{host}", with ":{port}" unless the port is the scheme's default.
std::string base_url(bool tls_enabled, std::string_view host, std::uint16_t port) {
  // The scheme follows serves_tls, not the setting alone. With TLS served, port 443 adds nothing
  // and 8443 adds ":8443"; without it, port 80 adds nothing and 443 adds ":443".
  const bool tls = api::serves_tls(tls_enabled);
  const std::string_view scheme = tls ? "https" : "http";
  const std::uint16_t default_port = tls ? 443 : 80;
  std::string out = std::string(scheme) + "://" + std::string(host);
  if (port != default_port) out += ":" + std::to_string(port);
  return out;
}

constexpr std::string_view kLog = "lumivane::launch";

// The value is stored before the timers are cancelled, because a woken task looks at the phase
// again and would go back to waiting if it still read Pending. No lock is taken here, so this must
// not overlap with a task adding itself to the waiters.
void settle_server_start(Memory& memory, ServerStart value) {
  Memory::ServerStartWait& s = memory.server_start;
  s.value = std::move(value);
  for (const auto& timer : s.waiters) timer->cancel();
  s.waiters.clear();
}

// Works byte by byte; the bytes of multi-byte UTF-8 characters never equal these ASCII ones and
// pass through whole. Single quotes are left alone, so the result suits element text and
// double-quoted attributes only.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

void show_and_focus(platform::App& app, std::string_view label) { windows::show_and_focus(app, label); }

void main_page_load_hook(const std::shared_ptr<std::atomic<bool>>& shown, bool maximize, const Memory& memory,
                         platform::App& app, std::string_view label, platform::PageLoad event) {
  if (event != platform::PageLoad::Finished) return;
  // Only the first finished load reveals the window; later navigations and reloads do not pull it
  // to the front. The flag is used up even when the next test returns, so after that the window
  // appears only through show_main_window.
  if (shown->exchange(true)) return;
  if (memory.launch_hid_main.load()) return;
  // Maximized while still hidden, so the window does not appear at its normal size first. The
  // splash closes last, so there is no moment without a window on screen.
  if (maximize) (void)app.maximize_window(label);
  show_and_focus(app, label);
  windows::close_splash(app);
}

bool dev_frontend_allowed() {
#ifdef LUMIVANE_DEVELOPMENT_BUILD
  return true;
#else
  return env_text("DEV_FRONTEND_URL").has_value() || env_text("DEV_FRONTEND_PORT").has_value();
#endif
}

std::optional<std::string> dev_page_origin() {
  // Existing dashboard files win over a development server, even in a development build.
  if (!dev_frontend_allowed() || api::static_available()) return std::nullopt;
  return dev_base_url();
}

void report_server_bound(Memory& memory, std::uint16_t port) {
  settle_server_start(memory, ServerStart{ServerStart::Phase::Bound, port, {}});
}

void report_server_failed(Memory& memory, std::string error) {
  // Port 0 only fills the field; after a failed start port_once_started and apply_launch read
  // bound_port instead.
  settle_server_start(memory, ServerStart{ServerStart::Phase::Failed, 0, std::move(error)});
}

ServerStart server_start(const Memory& memory) { return memory.server_start.value; }

boost::asio::awaitable<ServerStart> wait_for_server_start(SharedMemory memory) {
  // Returns at once when the result is already there. The phase is tested again after each
  // wake-up, so a wait that ends for another reason does not return a pending result.
  while (memory->server_start.value.phase == ServerStart::Phase::Pending) {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    // The latest possible expiry means the timer in practice ends only by being cancelled. It is
    // shared between this frame and the waiters list, so clearing the list does not destroy a
    // timer whose wait is still finishing.
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    memory->server_start.waiters.push_back(timer);
    // Woken by the report (its cancel); an abort of this task ends the wait too.
    auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // A report and an abort both end the wait with operation_aborted, so the code alone does not
    // tell them apart.
    co_await runtime::rethrow_if_cancelled(ec);
  }
  co_return memory->server_start.value;
}

boost::asio::awaitable<std::uint16_t> port_once_started(state::SharedState state, SharedMemory memory) {
  const ServerStart start = co_await wait_for_server_start(std::move(memory));
  co_return start.phase == ServerStart::Phase::Bound ? start.port
                                                     : static_cast<std::uint16_t>(state->bound_port.load());
}

// The page carries its own style and loads nothing, so it can be shown without a server. Both
// texts are escaped because a failure text may contain angle brackets or ampersands, and the pre
// element keeps its line breaks.
std::string local_error_page(std::string_view title, std::string_view message) {
  std::string out = "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
  append_escaped(out, title);
  out +=
      "</title><style>body{font:15px/1.5 system-ui,sans-serif;margin:48px;color:#1f2330;background:#f6f7f9}"
      "h1{font-size:20px}pre{white-space:pre-wrap;background:#fff;border:1px solid #d8dbe2;padding:12px}"
      "</style></head><body><h1>";
  append_escaped(out, title);
  out += "</h1><pre>";
  append_escaped(out, message);
  out += "</pre></body></html>";
  return out;
}

MainPage main_page(const ServerStart& start, const config::Settings& settings, std::uint16_t port,
                   std::string_view path) {
  return main_page(start, settings, port, path, api::static_available());
}

MainPage main_page(const ServerStart& start, const config::Settings& settings, std::uint16_t port,
                   std::string_view path, bool static_available) {
  // Tested first, so a failed start is shown even when a development server could supply the page.
  // A start still pending passes through and gets a normal URL for the given port.
  if (start.phase == ServerStart::Phase::Failed) {
    return MainPage{{}, local_error_page("Lumivane could not start its local server", start.error)};
  }
  if (!static_available && !dev_frontend_allowed()) {
    return MainPage{{},
                    local_error_page("The dashboard is missing",
                                     "This build of Lumivane has no dashboard files. Build them with make (ui/build), "
                                     "or set DEV_FRONTEND_URL or DEV_FRONTEND_PORT to use a development server.")};
  }
  return MainPage{app_page_url(settings, port, path, static_available), std::nullopt};
}

std::string dev_base_url() {
  // A full URL wins over a port, and a port over the default. The value is used as it stands and
  // app_page_url appends the path directly, so it should not end in a slash.
  if (auto url = env_text("DEV_FRONTEND_URL")) return *url;
  if (auto port = env_text("DEV_FRONTEND_PORT")) return "http://localhost:" + *port;
  return "http://localhost:" + std::string(kDefaultDevPort);
}

std::string app_page_url(const config::Settings& settings, std::uint16_t port, std::string_view path,
                         bool static_available) {
  if (!static_available) return dev_base_url() + std::string(path);
  std::string out = loopback_base_url(settings, port);
  out += path;
  // Keeps a query the path already has: "/settings" is continued with "?", "/settings?tab=1" with
  // "&". Development URLs return earlier and carry no version query.
  out += out.find('?') != std::string::npos ? "&" : "?";
  out += kVersionQuery;
  return out;
}

std::string app_page_url(const config::Settings& settings, std::uint16_t port, std::string_view path) {
  return app_page_url(settings, port, path, api::static_available());
}

// An absolute URI needs a scheme and has no fragment, so a bare path and a URL with "#" are both
// refused.
bool is_valid_url(std::string_view text) { return boost::urls::parse_absolute_uri(text).has_value(); }

std::optional<std::string> tray_menu_webview_url(const config::Settings& settings, std::uint16_t port) {
  std::string url = app_page_url(settings, port, "/tray-menu");
  // Can fail when the development address is malformed, for example DEV_FRONTEND_URL set to a host
  // name without a scheme.
  if (!is_valid_url(url)) return std::nullopt;
  return url;
}

std::string browser_url(const config::Settings& settings, std::uint16_t port) {
  return base_url(settings.tls_enabled, settings.public_hostname, port);
}

std::string loopback_base_url(const config::Settings& settings, std::uint16_t port) {
  return base_url(settings.tls_enabled, "127.0.0.1", port);
}

WindowSize main_window_size(const config::Settings& settings) {
  // Each side is judged alone, and one below its minimum becomes the default, not the minimum; a
  // good height is kept beside a bad width.
  return WindowSize{settings.window_width >= kMinWidth ? settings.window_width : kDefaultWidth,
                    settings.window_height >= kMinHeight ? settings.window_height : kDefaultHeight};
}

platform::WindowConfig main_window_config(const config::Settings& settings, std::string url) {
  platform::WindowConfig c;
  c.label = std::string(platform::kMainWindow);
  c.title = std::string(windows::kWindowTitle);
  c.url = std::move(url);
  const WindowSize size = main_window_size(settings);
  c.width = size.width;
  c.height = size.height;
  c.min_width = kMinWidth;
  c.min_height = kMinHeight;
  c.center = true;
  // main_page_load_hook shows the window after its first load, and main_awaiting_first_paint
  // recognises the waiting window by this hidden state.
  c.visible = false;
  c.decorations = true;
  c.resizable = true;
  c.maximizable = true;
  return c;
}

void build_main_window(platform::App& app, const SharedMemory& memory, const config::Settings& settings,
                       MainPage page) {
  // A fresh flag for each window built, so a window opened again after being closed is revealed by
  // its own first load. The hook holds the flag and the memory by shared ownership, since it runs
  // after this function has returned.
  auto shown = std::make_shared<std::atomic<bool>>(false);
  const bool maximize = settings.window_maximized;
  platform::PageLoadHook hook = [shown, maximize, memory](platform::App& a, std::string_view label,
                                                          platform::PageLoad e) {
    main_page_load_hook(shown, maximize, *memory, a, label, e);
  };
  platform::WindowConfig config = main_window_config(settings, std::move(page.url));
  config.html = std::move(page.html);
  support::Result<void> built = app.create_window(std::move(config), std::move(hook));
  if (!built) support::log_warn(kLog, "main window failed: " + built.error());
}

void build_main_window(platform::App& app, const SharedMemory& memory, const config::Settings& settings,
                       std::string url) {
  build_main_window(app, memory, settings, MainPage{std::move(url), std::nullopt});
}

void show_main_window(platform::App& app, const SharedMemory& memory, const config::Settings& settings,
                      std::uint16_t port, std::optional<std::string> path) {
  // Cleared before the window is built, because the load hook reads it and would otherwise leave
  // the new window hidden.
  memory->launch_hid_main.store(false);
  (void)app.set_dock_visible(true);
  if (!app.has_window(platform::kMainWindow)) {
    MainPage page = main_page(server_start(*memory), settings, port, path ? *path : "/");
    if (!page.html && !is_valid_url(page.url)) return;
    build_main_window(app, memory, settings, std::move(page));
    // Returns without showing the window, which is still blank; the load hook reveals it.
    return;
  }
  if (path) {
    MainPage page = main_page(server_start(*memory), settings, port, *path);
    // An error page or an invalid URL leaves the current content in place, and the window is still
    // brought to the front below.
    if (!page.html && is_valid_url(page.url)) (void)app.navigate_window(platform::kMainWindow, std::move(page.url));
  }
  show_and_focus(app, platform::kMainWindow);
}

bool main_awaiting_first_paint(platform::App& app, const Memory& memory) {
  if (memory.launch_hid_main.load()) return false;
  // No value means there is no main window, which counts as not waiting. A window hidden by the
  // launch choice was ruled out above, so one still invisible here is waiting for its page.
  std::optional<bool> visible = app.window_visible(platform::kMainWindow);
  if (!visible) return false;
  return !*visible;
}

void open_browser_url(platform::App& app, const config::Settings& settings, std::uint16_t port) {
  (void)app.open_url(browser_url(settings, port));
}

boost::asio::awaitable<void> apply_launch(platform::AppHandle app, state::SharedState state, SharedMemory memory) {
  // A finish before the bind (the splash closed early) waits for it: the window is built for
  // the port actually bound, or shows why there is none.
  const ServerStart start = co_await wait_for_server_start(memory);
  // Read after the wait, so settings saved while the server was starting count.
  const config::Settings settings = state->settings.live();
  const std::uint16_t port =
      start.phase == ServerStart::Phase::Bound ? start.port : static_cast<std::uint16_t>(state->bound_port.load());
  // Until setup is complete the main window opens whatever the launch choices say, and the browser
  // stays closed.
  if (!settings.setup_complete) {
    show_main_window(*app, memory, settings, port);
    co_return;
  }
  if (settings.launch.open_app) {
    show_main_window(*app, memory, settings, port);
  } else {
    // Set before hiding, so a page load that finishes around this point does not reveal the window
    // again.
    memory->launch_hid_main.store(true);
    if (app->has_window(platform::kMainWindow)) (void)app->hide_window(platform::kMainWindow);
    (void)app->set_dock_visible(false);
  }
  // Independent of the window choice, so both can open. After a failed start there is no server
  // for the browser to reach, whereas the main window has its error page.
  if (settings.launch.open_browser && start.phase == ServerStart::Phase::Bound) {
    open_browser_url(*app, settings, port);
  }
}

namespace {

// Read in the save's turn: a save queued just before that turns the memory off wins.
bool set_last_interface(const std::string& kind, config::Settings& s) {
  if (!s.launch.remember_last) return false;
  s.last_interface = kind;
  return true;
}

}  // namespace

boost::asio::awaitable<void> remember_interface(state::SharedState state, std::string kind) {
  // The kind is captured by copy because the edit runs later, in the save's turn, where
  // remember_last is read from the settings of that moment.
  state::SettingsStore::Edit edit = [kind](config::Settings& s) { return set_last_interface(kind, s); };
  // A failed save is dropped; the new value stays live for this run.
  (void)co_await state->settings.update_if(std::move(edit), true);
}

}  // namespace lumivane::shell::launch

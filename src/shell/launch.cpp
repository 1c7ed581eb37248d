#include "shell/launch.hpp"

#include <cstdlib>
#include <memory>

#include <boost/url/parse.hpp>

#include "api/server.hpp"
#include "platform/platform.hpp"
#include "shell/windows.hpp"
#include "support/text.hpp"

namespace lumivane::shell::launch {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!support::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// "{scheme}://{host}", with ":{port}" unless the port is the scheme's default.
std::string base_url(bool tls_enabled, std::string_view host, std::uint16_t port) {
  const bool tls = api::serves_tls(tls_enabled);
  const std::string_view scheme = tls ? "https" : "http";
  const std::uint16_t default_port = tls ? 443 : 80;
  std::string out = std::string(scheme) + "://" + std::string(host);
  if (port != default_port) out += ":" + std::to_string(port);
  return out;
}

void main_page_load_hook(const std::shared_ptr<std::atomic<bool>>& shown, bool maximize, platform::App& app,
                         std::string_view label, platform::PageLoad event) {
  if (event != platform::PageLoad::Finished) return;
  if (shown->exchange(true)) return;
  if (LAUNCH_HID_MAIN.load()) return;
  if (maximize) (void)app.maximize_window(label);
  windows::show_and_focus(app, label);
  windows::close_splash(app);
}

}  // namespace

std::string dev_base_url() {
  if (auto url = env_text("DEV_FRONTEND_URL")) return *url;
  if (auto port = env_text("DEV_FRONTEND_PORT")) return "http://localhost:" + *port;
  return "http://localhost:" + std::string(kDefaultDevPort);
}

std::string app_page_url(const config::Settings& settings, std::uint16_t port, std::string_view path,
                         bool static_available) {
  if (!static_available) return dev_base_url() + std::string(path);
  std::string out = base_url(settings.tls_enabled, "127.0.0.1", port);
  out += path;
  out += out.find('?') != std::string::npos ? "&" : "?";
  out += kVersionQuery;
  return out;
}

std::string app_page_url(const config::Settings& settings, std::uint16_t port, std::string_view path) {
  return app_page_url(settings, port, path, api::static_available());
}

bool is_valid_url(std::string_view text) { return boost::urls::parse_absolute_uri(text).has_value(); }

std::optional<std::string> tray_menu_webview_url(const config::Settings& settings, std::uint16_t port) {
  std::string url = app_page_url(settings, port, "/tray-menu");
  if (!is_valid_url(url)) return std::nullopt;
  return url;
}

std::string browser_url(const config::Settings& settings, std::uint16_t port) {
  return base_url(settings.tls_enabled, settings.public_hostname, port);
}

WindowSize main_window_size(const config::Settings& settings) {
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
  c.visible = false;
  c.decorations = true;
  c.resizable = true;
  c.maximizable = true;
  return c;
}

void build_main_window(platform::App& app, const config::Settings& settings, std::string url) {
  auto shown = std::make_shared<std::atomic<bool>>(false);
  const bool maximize = settings.window_maximized;
  platform::PageLoadHook hook = [shown, maximize](platform::App& a, std::string_view label, platform::PageLoad e) {
    main_page_load_hook(shown, maximize, a, label, e);
  };
  (void)app.create_window(main_window_config(settings, std::move(url)), std::move(hook));
}

void show_main_window(platform::App& app, const config::Settings& settings, std::uint16_t port,
                      std::optional<std::string> path) {
  LAUNCH_HID_MAIN.store(false);
  (void)app.set_dock_visible(true);
  if (!app.has_window(platform::kMainWindow)) {
    std::string url = app_page_url(settings, port, path ? *path : "/");
    if (!is_valid_url(url)) return;
    build_main_window(app, settings, std::move(url));
    return;
  }
  if (path) {
    std::string url = app_page_url(settings, port, *path);
    if (is_valid_url(url)) (void)app.navigate_window(platform::kMainWindow, std::move(url));
  }
  windows::show_and_focus(app, platform::kMainWindow);
}

bool main_awaiting_first_paint(platform::App& app) {
  if (LAUNCH_HID_MAIN.load()) return false;
  std::optional<bool> visible = app.window_visible(platform::kMainWindow);
  if (!visible) return false;
  return !*visible;
}

void open_browser_url(platform::App& app, const config::Settings& settings, std::uint16_t port) {
  (void)app.open_url(browser_url(settings, port));
}

boost::asio::awaitable<void> apply_launch(platform::AppHandle app, state::SharedState state) {
  const config::Settings& settings = state->settings.live();
  const auto port = static_cast<std::uint16_t>(state->bound_port.load());
  if (!settings.setup_complete) {
    show_main_window(*app, settings, port);
    co_return;
  }
  if (settings.launch.open_app) {
    show_main_window(*app, settings, port);
  } else {
    LAUNCH_HID_MAIN.store(true);
    if (app->has_window(platform::kMainWindow)) (void)app->hide_window(platform::kMainWindow);
    (void)app->set_dock_visible(false);
  }
  if (settings.launch.open_browser) open_browser_url(*app, settings, port);
}

namespace {

void set_last_interface(const std::string& kind, config::Settings& s) { s.last_interface = kind; }

}  // namespace

boost::asio::awaitable<void> remember_interface(state::SharedState state, std::string kind) {
  if (!state->settings.live().launch.remember_last) co_return;
  state::SettingsStore::Change change = [kind](config::Settings& s) { set_last_interface(kind, s); };
  // A failed save is dropped; the new value stays live for this run.
  (void)co_await state->settings.update(std::move(change), true);
}

}  // namespace lumivane::shell::launch

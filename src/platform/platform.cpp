/*
 * Decides between the windowed and the headless application. The choice starts from the flag and
 * the display variables; make_app then tries GTK and, when that cannot load, rewrites the caller's
 * Choice and builds a HeadlessApp instead. Callers therefore learn the final outcome only after
 * make_app returns. Alongside this, it answers embedded-page requests from a file table and works
 * out where page storage goes.
 */
#include "platform/platform.hpp"

#include <cstdlib>

#include "appcontext/app_config.hpp"
#include "appcontext/embedded_files.hpp"
#include "platform/gtk_module.hpp"
#include "platform/headless.hpp"
#include "support/log.hpp"

namespace lumivane::platform {

namespace {

constexpr std::string_view kLog = "lumivane::platform";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool set_and_not_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

Choice choose(bool headless_flag, std::optional<std::string> display, std::optional<std::string> wayland_display) {
  if (headless_flag) return Choice{true, "--headless was given"};
  // An empty variable counts as unset: DISPLAY="" with WAYLAND_DISPLAY="wayland-0" is windowed,
  // both empty is headless.
  if (!set_and_not_empty(display) && !set_and_not_empty(wayland_display)) {
    return Choice{true, "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"};
  }
  return Choice{false, "a display is available"};
}

Choice choose(bool headless_flag) { return choose(headless_flag, env("DISPLAY"), env("WAYLAND_DISPLAY")); }

EmbeddedSource dashboard_source() {
  return [](std::string_view path, std::string_view) -> EmbeddedResponse {
    // Built on the first request, then kept for the life of the process and shared by every source
    // returned here.
    static const appcontext::FileTable table = appcontext::dashboard_files();
    auto asset = appcontext::resolve(table, path);
    // Two layers: a failed result gives 500, while a successful one holding no file gives 404.
    if (!asset) {
      support::log_warn(kLog, "embedded file unreadable", {{"path", path}, {"error", asset.error()}});
      return EmbeddedResponse{500, "text/plain; charset=utf-8", "Internal Server Error"};
    }
    if (!*asset) return EmbeddedResponse{404, "text/plain; charset=utf-8", "Not Found"};
    return EmbeddedResponse{200, std::string((*asset)->content_type), std::move((*asset)->bytes)};
  };
}

std::string default_data_directory() {
  std::string base;
  // A relative XDG_DATA_HOME is passed over for HOME; HOME=/home/a gives the base
  // /home/a/.local/share.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && xdg->starts_with("/")) {
    base = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    base = *home + "/.local/share";
  } else {
    return {};
  }
  return base + "/" + std::string(appcontext::kIdentifier);
}

AppHandle make_app(Choice& choice, std::string_view embedded_scheme) {
  AppOptions options;
  options.embedded_scheme = std::string(embedded_scheme);
  options.data_directory = default_data_directory();
  return make_app(choice, std::move(options));
}

AppHandle make_app(Choice& choice, AppOptions options) {
  if (!choice.headless) {
    std::string error;
    // On failure, control falls through to the headless path with the loader's error text kept in
    // the reason.
    if (auto app = load_gtk_app(options, error)) return app;
    choice.headless = true;
    choice.reason = "no desktop windows: " + error;
  }
  HeadlessOptions headless;
  headless.refuse_scheme = options.embedded_scheme;
  return std::make_shared<HeadlessApp>(std::move(headless));
}

}  // namespace lumivane::platform

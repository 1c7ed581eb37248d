#include "platform/platform.hpp"

#include <cstdlib>

#include "platform/headless.hpp"

namespace lumivane::platform {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool set_and_not_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

Choice choose(bool headless_flag, std::optional<std::string> display, std::optional<std::string> wayland_display) {
  if (headless_flag) return Choice{true, "--headless was given"};
  if (!set_and_not_empty(display) && !set_and_not_empty(wayland_display)) {
    return Choice{true, "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"};
  }
  return Choice{false, "a display is available"};
}

Choice choose(bool headless_flag) { return choose(headless_flag, env("DISPLAY"), env("WAYLAND_DISPLAY")); }

AppHandle make_app(Choice& choice, std::string_view embedded_scheme) {
  if (!choice.headless) {
    choice.headless = true;
    choice.reason = "this build has no desktop windows yet";
  }
  HeadlessOptions options;
  options.refuse_scheme = std::string(embedded_scheme);
  return std::make_shared<HeadlessApp>(std::move(options));
}

}  // namespace lumivane::platform

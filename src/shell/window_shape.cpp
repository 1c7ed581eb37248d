#include "shell/window_shape.hpp"

#include <string>

namespace lumivane::shell::window_shape {

void round_corners(platform::App& app, std::string_view label, double radius) {
  platform::App* target = &app;
  (void)app.run_on_main_thread([target, name = std::string(label), radius] { apply(*target, name, radius); });
}

void apply(platform::App& app, std::string_view label, double radius) {
  // The platform owns the native window: it makes the window transparent, clips its content
  // to the rounded shape and recomputes the shadow. A failure leaves the window square.
  (void)app.set_corner_radius(label, radius);
}

}  // namespace lumivane::shell::window_shape

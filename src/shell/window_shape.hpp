#pragma once
// Rounded corners for the frameless windows (the splash and the tray menu).
#include <string_view>

#include "platform/platform.hpp"

namespace lumivane::shell::window_shape {

// Queues `apply` for the main thread; a failure to queue is dropped.
void round_corners(platform::App& app, std::string_view label, double radius);

// Gives the window rounded corners of `radius` and lets it recompute its shadow; main
// thread only. A window the platform cannot shape is left as it is.
void apply(platform::App& app, std::string_view label, double radius);

}  // namespace lumivane::shell::window_shape

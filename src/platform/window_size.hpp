#pragma once
// Window sizes and positions arrive as doubles (settings, pages, tray arithmetic) and become the
// windowing system's ints here, clamped first: a NaN, an infinity or 1e12 never reaches an int.
#include <optional>

namespace lumivane::platform {

// The largest width or height, and the coordinate range, of an X11 window.
inline constexpr int kMaxWindowDimension = 32767;
inline constexpr int kMinWindowCoordinate = -32768;
inline constexpr int kMaxWindowCoordinate = 32767;

struct PixelSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// Rounded to the nearest pixel and clamped to 1 .. kMaxWindowDimension; NaN gives `fallback`.
int window_dimension(double value, int fallback);

// Both dimensions as above, then, when `limit` is given (the work area of the screen), no larger
// than it.
PixelSize window_size(double width, double height, PixelSize fallback, std::optional<PixelSize> limit = std::nullopt);

// A position: rounded and clamped to the coordinate range; NaN gives 0.
int window_coordinate(double value);

}  // namespace lumivane::platform

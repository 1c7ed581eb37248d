/*
 * Turns doubles into window sizes and coordinates, clamping before rounding so the result fits an
 * int.
 */
#include "platform/window_size.hpp"

#include <algorithm>
#include <cmath>

namespace lumivane::platform {

int window_dimension(double value, int fallback) {
  // Replaced first because clamp passes NaN through; the fallback is clamped too, so 0 becomes 1.
  if (std::isnan(value)) value = fallback;
  value = std::clamp(value, 1.0, static_cast<double>(kMaxWindowDimension));
  return static_cast<int>(std::lround(value));
}

PixelSize window_size(double width, double height, PixelSize fallback, std::optional<PixelSize> limit) {
  PixelSize size{window_dimension(width, fallback.width), window_dimension(height, fallback.height)};
  // A limit with a side of 0 or less is ignored whole, which keeps both dimensions at least 1.
  if (limit && limit->width > 0 && limit->height > 0) {
    size.width = std::min(size.width, limit->width);
    size.height = std::min(size.height, limit->height);
  }
  return size;
}

int window_coordinate(double value) {
  if (std::isnan(value)) return 0;
  value = std::clamp(value, static_cast<double>(kMinWindowCoordinate), static_cast<double>(kMaxWindowCoordinate));
  return static_cast<int>(std::lround(value));
}

}  // namespace lumivane::platform

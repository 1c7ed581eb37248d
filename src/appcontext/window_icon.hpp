#pragma once
// The icon of every window that sets none of its own: icons/32x32.png, decoded at build time.
#include <string_view>

namespace lumivane::appcontext {

struct Icon {
  int width = 0;
  int height = 0;
  std::string_view rgba;  // width * height * 4 bytes, 8 bits per channel, rows top to bottom
};

Icon default_window_icon();

}  // namespace lumivane::appcontext

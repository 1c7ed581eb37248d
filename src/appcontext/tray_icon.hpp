#pragma once
// The status icon's image: icons/tray-template.png built into the executable as it is (64 x 64,
// 8-bit RGBA, black, the glyph in the alpha channel), decoded where it is used.
#include <optional>
#include <string>
#include <string_view>

namespace lumivane::appcontext {

// The PNG file's bytes.
std::string_view tray_icon_png();

struct DecodedImage {
  int width = 0;
  int height = 0;
  std::string rgba;  // width * height * 4 bytes, rows top to bottom
};

// Decodes a PNG to 8-bit RGBA; none when it is not a PNG this can read, or larger than
// `max_side` pixels on a side.
std::optional<DecodedImage> decode_png_rgba(std::string_view png, int max_side = 1024);

}  // namespace lumivane::appcontext

/*
 * Decodes a PNG held in memory through libpng's simplified API, checking the dimensions from its
 * header before the pixel buffer is allocated.
 */
#include "appcontext/tray_icon.hpp"

#include <png.h>

#include <cstring>

namespace lumivane::appcontext {

std::optional<DecodedImage> decode_png_rgba(std::string_view png, int max_side) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  if (image.width == 0 || image.height == 0 || image.width > static_cast<png_uint_32>(max_side) ||
      image.height > static_cast<png_uint_32>(max_side)) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  DecodedImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  // PNG_IMAGE_SIZE depends on `format`, so that must be set first; 64 x 64 pixels in RGBA take
  // 16384 bytes.
  out.rgba.assign(PNG_IMAGE_SIZE(image), '\0');
  // A row stride of 0 asks for tightly packed rows, top row first.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace lumivane::appcontext

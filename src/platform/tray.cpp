#include "platform/tray.hpp"

namespace lumivane::platform {

bool valid_tray_image(const TrayImage& image) {
  if (image.width <= 0 || image.height <= 0 || image.width > 1024 || image.height > 1024) return false;
  return image.rgba.size() == static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
}

support::Result<void> check_tray_image(const TrayImage& image) {
  if (!valid_tray_image(image)) return support::fail("the status icon's image is not valid");
  return {};
}

support::Result<void> check_tray_config(const TrayConfig& config) {
  if (config.id.empty()) return support::fail("a status icon needs an id");
  return check_tray_image(config.icon);
}

TrayImage host_image(const TrayImage& image, std::uint32_t rgb) {
  TrayImage out = image;
  if (!image.is_template) return out;
  const char r = static_cast<char>((rgb >> 16) & 0xff);
  const char g = static_cast<char>((rgb >> 8) & 0xff);
  const char b = static_cast<char>(rgb & 0xff);
  for (std::size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    out.rgba[i] = r;
    out.rgba[i + 1] = g;
    out.rgba[i + 2] = b;
  }
  return out;
}

std::string argb32_network_order(const TrayImage& image) {
  std::string out(image.rgba.size(), '\0');
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

}  // namespace lumivane::platform

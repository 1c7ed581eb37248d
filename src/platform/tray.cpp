/*
 * Validates status icon images and prepares their pixels for a host. A template image is redrawn
 * as a coloured glyph over an outline grown from its alpha, and an RGBA buffer can be reordered
 * with alpha first. host_image checks the image before any pixel work, because the alpha lookups
 * index the buffer without bounds checks.
 */
#include "platform/tray.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace lumivane::platform {

bool valid_tray_image(const TrayImage& image) {
  if (image.width <= 0 || image.height <= 0 || image.width > 1024 || image.height > 1024) return false;
  // The sides are known to be 1 to 1024 here, so a 22 x 22 image needs exactly 1936 bytes.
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

// Integer division: a side of 24 gives 1, 64 gives 3, and 16 gives 0, which is raised to 1.
int template_outline_width(int width, int height) { return std::max(1, std::min(width, height) / 21); }

namespace {

// Each pixel's alpha grown to the largest within `radius` (a disc): the outline's coverage.
std::vector<std::uint8_t> grown_alpha(const TrayImage& image, int radius) {
  const int w = image.width;
  const int h = image.height;
  auto alpha = [&](int x, int y) {
    return static_cast<std::uint8_t>(image.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * 4 + 3]);
  };
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t most = 0;
      for (int dy = -radius; dy <= radius && most < 255; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
          // Radius 1 keeps the pixel and its four direct neighbours; a diagonal has 1 + 1 > 1.
          if (dx * dx + dy * dy > radius * radius) continue;
          const int nx = x + dx;
          const int ny = y + dy;
          // Neighbours beyond the edge count as transparent, so the outline is clipped there.
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          most = std::max(most, alpha(nx, ny));
        }
      }
      out[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x] = most;
    }
  }
  return out;
}

}  // namespace

TrayImage host_image(const TrayImage& image, std::uint32_t rgb, std::uint32_t outline) {
  TrayImage out = image;
  if (!image.is_template || !valid_tray_image(image)) return out;
  const std::vector<std::uint8_t> ring = grown_alpha(image, template_outline_width(image.width, image.height));
  const int fg[3] = {static_cast<int>((rgb >> 16) & 0xff), static_cast<int>((rgb >> 8) & 0xff), static_cast<int>(rgb & 0xff)};
  const int bg[3] = {static_cast<int>((outline >> 16) & 0xff), static_cast<int>((outline >> 8) & 0xff),
                     static_cast<int>(outline & 0xff)};
  for (std::size_t p = 0; p < ring.size(); ++p) {
    char* px = out.rgba.data() + p * 4;
    // The glyph over its outline ("over" with 8-bit coverage, rounded).
    const int ag = static_cast<std::uint8_t>(px[3]);
    // The outline fills only what the glyph leaves: ag 128 under a ring of 255 gives ao 127, so a
    // is 255 and cannot exceed it.
    const int ao = ring[p] * (255 - ag) / 255;
    const int a = ag + ao;
    // Adding a / 2 rounds to nearest; a fully transparent pixel becomes 0 instead of dividing by
    // zero.
    for (int c = 0; c < 3; ++c) px[c] = static_cast<char>(a == 0 ? 0 : (fg[c] * ag + bg[c] * ao + a / 2) / a);
    px[3] = static_cast<char>(a);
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

#pragma once
// Status icons ("tray icons"): an image, a tooltip and click events, registered under an id.
//
// On a Linux desktop the icon is a StatusNotifierItem on the session bus, which current panels
// host (also in Wayland sessions); while no StatusNotifierWatcher owns its name and the display
// is X11, an XEmbed icon stands in for it. The headless platform only records what it is asked.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace lumivane::platform {

class App;

// 8-bit RGBA, rows top to bottom, width * height * 4 bytes. A template image is drawn from its
// alpha channel alone, in the foreground colour of the place that shows it.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::string rgba;
  bool is_template = false;
};

// What happened on the icon. Positions are physical pixels of the desktop, y growing downward.
struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
  double x = 0;
  double y = 0;
};

// Called on the main thread; must not block.
using TrayEventHandler = std::function<void(App& app, const TrayEvent& event)>;
// Called on the main thread when the icon's place changes: true once a host shows it, false
// when none does (reported once a moment after the icon is built, and on every change).
using TrayHostHandler = std::function<void(App& app, bool hosted)>;

struct TrayConfig {
  std::string id;
  std::string title;
  std::string tooltip;
  TrayImage icon;
  TrayEventHandler on_event;
  TrayHostHandler on_host;
};

// The colours a template image is drawn in when the host cannot tint it itself (panels here
// do not tell their colour): a light glyph inside a dark outline, legible on a light panel and
// on a dark one alike.
inline constexpr std::uint32_t kTemplateForeground = 0xF2F2F2;
inline constexpr std::uint32_t kTemplateOutline = 0x1C1C1C;

// The outline's width in pixels of an image of that size: about 1/21 of its side, so that it
// stays near one pixel where a panel shows the icon at 22 to 24 pixels; at least 1.
int template_outline_width(int width, int height);

// The image a host gets. A template image: every pixel's colour replaced by `rgb` (0xRRGGBB),
// drawn over an outline in `outline` that follows the glyph's shape (its alpha grown by the
// outline's width); any other image unchanged. The argument is not touched.
TrayImage host_image(const TrayImage& image, std::uint32_t rgb = kTemplateForeground,
                     std::uint32_t outline = kTemplateOutline);

// The image as a StatusNotifierItem pixmap: ARGB32 in network byte order (A, R, G, B per pixel).
std::string argb32_network_order(const TrayImage& image);

// Whether the image's size and buffer agree (and it is not empty, at most 1024 x 1024).
bool valid_tray_image(const TrayImage& image);

// The checks of every platform before it builds an icon (`config` has an id and a valid image)
// or changes its image, with the texts they fail with.
support::Result<void> check_tray_config(const TrayConfig& config);
support::Result<void> check_tray_image(const TrayImage& image);

}  // namespace lumivane::platform

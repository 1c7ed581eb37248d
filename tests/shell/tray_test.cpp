// The status icon and the tray menu on the headless platform: the built-in icon, the tooltip
// task, clicks opening and hiding the menu, its placement and the blur hide on a fake clock.
#include "shell/tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "appcontext/tray_icon.hpp"
#include "runtime/clock.hpp"
#include "shell/shutdown.hpp"
#include "shell_fixture.hpp"
#include "support/log.hpp"

namespace lumivane::shell_testing {
namespace {

using platform::HeadlessApp;
using platform::Monitor;
using platform::Point;
using platform::Rect;
using platform::TrayEvent;
namespace tray = shell::tray;

// ---- the icon ------------------------------------------------------------------------------

TEST(TrayIcon, BuiltInPngIsA64SquareBlackRgbaTemplate) {
  const std::string_view png = appcontext::tray_icon_png();
  ASSERT_GT(png.size(), 33u);
  // IHDR: bit depth 8, colour type 6 (RGBA), not interlaced.
  EXPECT_EQ(static_cast<unsigned char>(png[24]), 8);
  EXPECT_EQ(static_cast<unsigned char>(png[25]), 6);
  EXPECT_EQ(static_cast<unsigned char>(png[28]), 0);

  const support::Result<platform::TrayImage> image = tray::tray_icon_image();
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 64);
  EXPECT_EQ(image->height, 64);
  EXPECT_TRUE(image->is_template);
  ASSERT_EQ(image->rgba.size(), 64u * 64u * 4u);
  std::size_t opaque = 0;
  for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
    ASSERT_EQ(image->rgba[i] | image->rgba[i + 1] | image->rgba[i + 2], 0) << "pixel " << i / 4 << " is not black";
    if (image->rgba[i + 3] != 0) ++opaque;
  }
  EXPECT_GT(opaque, 100u) << "the glyph lives in the alpha channel";
  EXPECT_LT(opaque, 64u * 64u);
}

TEST(TrayIcon, DecodingRefusesWhatIsNotAPng) {
  EXPECT_FALSE(appcontext::decode_png_rgba(""));
  EXPECT_FALSE(appcontext::decode_png_rgba("\x89PNG\r\n\x1a\n garbage"));
  std::string cut(appcontext::tray_icon_png().substr(0, 60));
  EXPECT_FALSE(appcontext::decode_png_rgba(cut));
  // A side larger than allowed.
  EXPECT_FALSE(appcontext::decode_png_rgba(appcontext::tray_icon_png(), 32));
}

TEST(TrayIcon, HostImageTintsACopyInsideAnOutline) {
  // One opaque glyph pixel, one half-covered, then clear pixels: the outline (1 pixel wide at
  // this size) covers the glyph's neighbours, the pixels beyond stay clear.
  platform::TrayImage image{5, 1, std::string("\x00\x00\x00\xff\x00\x00\x00\x80", 8) + std::string(12, '\0'), true};
  const platform::TrayImage before = image;
  const platform::TrayImage shown = platform::host_image(image, 0x102030, 0xf0e0d0);
  EXPECT_EQ(image.rgba, before.rgba) << "the kept buffer is not touched";
  EXPECT_EQ(shown.rgba.substr(0, 4), std::string("\x10\x20\x30\xff", 4)) << "the glyph in its colour";
  // Half glyph over a full outline: halfway between the two colours, opaque.
  EXPECT_EQ(shown.rgba.substr(4, 4), std::string("\x80\x80\x80\xff", 4));
  EXPECT_EQ(shown.rgba.substr(8, 4), std::string("\xf0\xe0\xd0\x80", 4)) << "the outline around the half pixel";
  EXPECT_EQ(shown.rgba.substr(12), std::string(8, '\0'));
  EXPECT_EQ(platform::template_outline_width(64, 64), 3);
  EXPECT_EQ(platform::template_outline_width(16, 16), 1);
  image.is_template = false;
  EXPECT_EQ(platform::host_image(image, 0x102030).rgba, image.rgba);
  // Pixmaps on the bus: A, R, G, B.
  const platform::TrayImage pair{2, 1, std::string("\x00\x00\x00\x80\xff\x3b\x30\xff", 8), false};
  EXPECT_EQ(platform::argb32_network_order(pair), std::string("\x80\x00\x00\x00\xff\xff\x3b\x30", 8));
  EXPECT_FALSE(platform::valid_tray_image(platform::TrayImage{2, 2, std::string(8, '\0'), true}));
}

// The contrast ratio of two colours (0xRRGGBB), as the web's guidelines define it.
double contrast(std::uint32_t a, std::uint32_t b) {
  auto luminance = [](std::uint32_t rgb) {
    double l = 0;
    const double weights[3] = {0.2126, 0.7152, 0.0722};
    for (int c = 0; c < 3; ++c) {
      const double v = static_cast<double>((rgb >> (16 - 8 * c)) & 0xff) / 255.0;
      l += weights[c] * (v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return l;
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The shipped icon as a panel of colour `panel` shows it: how many pixels stand out from the
// panel by 3:1 or more.
int legible_pixels(std::uint32_t panel) {
  std::optional<appcontext::DecodedImage> decoded = appcontext::decode_png_rgba(appcontext::tray_icon_png());
  platform::TrayImage image{decoded->width, decoded->height, decoded->rgba, true};
  const platform::TrayImage shown = platform::host_image(image);
  int legible = 0;
  for (std::size_t i = 0; i < shown.rgba.size(); i += 4) {
    const double a = static_cast<unsigned char>(shown.rgba[i + 3]) / 255.0;
    std::uint32_t seen = 0;
    for (int c = 0; c < 3; ++c) {
      const double over = static_cast<unsigned char>(shown.rgba[i + c]) * a + ((panel >> (16 - 8 * c)) & 0xff) * (1 - a);
      seen = (seen << 8) | static_cast<std::uint32_t>(std::lround(over));
    }
    if (contrast(seen, panel) >= 3.0) ++legible;
  }
  return legible;
}

TEST(TrayIcon, StaysLegibleOnLightAndDarkPanels) {
  std::optional<appcontext::DecodedImage> decoded = appcontext::decode_png_rgba(appcontext::tray_icon_png());
  ASSERT_TRUE(decoded);
  int glyph = 0;
  for (std::size_t i = 3; i < decoded->rgba.size(); i += 4)
    if (static_cast<unsigned char>(decoded->rgba[i]) >= 128) ++glyph;
  // Panels from white through the usual greys to black: at least half as many pixels as the
  // glyph has stand out on every one.
  for (std::uint32_t panel : {0xFFFFFFu, 0xEDEDEDu, 0xC0C0C0u, 0x808080u, 0x3C3C3Cu, 0x202020u, 0x000000u}) {
    SCOPED_TRACE(panel);
    EXPECT_GE(legible_pixels(panel), glyph / 2);
  }
}

TEST(TrayTooltip, SaysWhichProvidersAnswerAndWhatTheyHaveLoaded) {
  state::StatusSnapshot s = state::StatusSnapshot::defaults();
  EXPECT_EQ(tray::format_tooltip(s), "Lumivane | Ollama off (0 loaded) | LM Studio off (0 loaded)");
  s.ollama.connected = true;
  s.ollama.loaded_count = 2;
  EXPECT_EQ(tray::format_tooltip(s), "Lumivane | Ollama on (2 loaded) | LM Studio off (0 loaded)");
  s.lmstudio.connected = true;
  s.lmstudio.loaded_count = 12345;
  s.custom["mine"].connected = true;
  EXPECT_EQ(tray::format_tooltip(s), "Lumivane | Ollama on (2 loaded) | LM Studio on (12345 loaded)");
}

// ---- placement -------------------------------------------------------------------------------

// A display at `frame` (logical) with `scale`, its work area starting `top` below the frame's top.
Monitor display(Rect frame, double scale, double top = 25, double bottom = 0) {
  Monitor m;
  m.frame = Rect{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
  m.work_area =
      Rect{frame.x * scale, (frame.y + top) * scale, frame.width * scale, (frame.height - top - bottom) * scale};
  m.scale_factor = scale;
  return m;
}

TEST(TrayMenuPosition, CentresUnderThePointerWithinTheWorkArea) {
  const std::vector<Monitor> one{display(Rect{0, 0, 1440, 900}, 2)};
  struct Case {
    double pointer_x;  // logical
    double x;
    double y;
  };
  for (const Case& c : {Case{100, 0, 25}, Case{1400, 1040, 25}, Case{700, 500, 25}}) {
    const tray::MenuPlacement p = tray::compute_tray_menu_position_macos(2, Point{c.pointer_x * 2, 10}, one);
    EXPECT_EQ(p.cx, c.pointer_x);
    EXPECT_EQ(p.cy, 5);
    EXPECT_EQ(p.x, c.x) << "pointer at " << c.pointer_x;
    EXPECT_EQ(p.y, c.y) << "pointer at " << c.pointer_x;
    ASSERT_TRUE(p.monitor);
  }
}

TEST(TrayMenuPosition, NarrowAreasOuterPointersAndNoMonitor) {
  // A work area narrower than the window: its left edge.
  const std::vector<Monitor> narrow{display(Rect{50, 0, 300, 900}, 1)};
  EXPECT_EQ(tray::compute_tray_menu_position_macos(1, Point{200, 3}, narrow).x, 50);

  // Outside every frame but within the second one's horizontal span: the second one.
  const std::vector<Monitor> two{display(Rect{0, 0, 1000, 800}, 1), display(Rect{1000, 0, 1200, 1000}, 1, 40)};
  const tray::MenuPlacement below = tray::compute_tray_menu_position_macos(1, Point{1500, 5000}, two);
  ASSERT_TRUE(below.monitor);
  EXPECT_EQ(*below.monitor, 1u);
  EXPECT_EQ(below.x, 1300);
  EXPECT_EQ(below.y, 40);
  // The right and bottom edges belong to the next monitor.
  EXPECT_EQ(*tray::compute_tray_menu_position_macos(1, Point{1000, 10}, two).monitor, 1u);

  // No monitor at all (or a failed query): centred on the pointer, no clamping.
  const tray::MenuPlacement none = tray::compute_tray_menu_position_macos(2, Point{100, 60}, {});
  EXPECT_FALSE(none.monitor);
  EXPECT_EQ(none.x, -150);
  EXPECT_EQ(none.y, 30);
  // A work area lower than the window still starts at its top.
  const std::vector<Monitor> low{display(Rect{0, 0, 1440, 300}, 1)};
  EXPECT_EQ(tray::compute_tray_menu_position_macos(1, Point{700, 1}, low).y, 25);
}

TEST(TrayMenuPosition, BottomPanelPutsTheWindowOnTheWorkAreasBottom) {
  // A bottom panel 40 high: the work area is 0..860 of a 900-high display.
  const std::vector<Monitor> one{display(Rect{0, 0, 1440, 900}, 2, 0, 40)};
  const tray::MenuPlacement bottom = tray::compute_tray_menu_position(2, Point{1400 * 2, 880 * 2}, one);
  EXPECT_EQ(bottom.x, 1040);
  EXPECT_EQ(bottom.y, 860 - 520);
  // The upper half keeps the top placement; the macOS function is unchanged.
  EXPECT_EQ(tray::compute_tray_menu_position(2, Point{1400 * 2, 10}, one).y, 0);
  EXPECT_EQ(tray::compute_tray_menu_position_macos(2, Point{1400 * 2, 880 * 2}, one).y, 0);
}

// ---- the shell's tray on the headless platform ---------------------------------------------

class Tray : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    config::Settings s;
    s.server_port = 5173;
    make_state(s);
    install_shell();
    Monitor primary = display(Rect{0, 0, 1440, 900}, 2);
    primary.primary = true;
    app->set_monitors(std::vector<Monitor>{primary});
    bind(5173);
  }

  // The server's start as the boot task reports it.
  void bind(std::uint16_t port) {
    on_rt([&] {
      state->bound_port.store(port);
      shell::launch::report_server_bound(*memory, port);
    });
  }

  // The shell with its tray on the fake clock, its handlers installed in `app`.
  void install_shell() {
    shell = make_shell();
    tray::Context context;
    context.clock = &clock;
    shell::use_tray(*shell, context);
    app->install(shell::make_handlers(shell));
  }

  void TearDown() override {
    on_rt([&] { state->tasks.shutting_down = true; });
    clock.advance(std::chrono::hours(1));
    app->install({});
    ShellTest::TearDown();
  }

  // The tray's part of the setup step, on the "main thread" (this one), as the loop would run it.
  void set_up_tray() {
    support::Result<void> r = tray::setup(app, state, shell->tray);
    ASSERT_TRUE(r) << r.error();
  }

  void click(TrayEvent::Button button = TrayEvent::Button::Left,
             TrayEvent::ButtonState state = TrayEvent::ButtonState::Up, Point at = {2800, 20}) {
    TrayEvent e;
    e.button = button;
    e.state = state;
    e.x = at.x;
    e.y = at.y;
    ASSERT_TRUE(app->tray_event(tray::kTrayId, e));
  }

  // Runs the queued main-thread work until `done` holds.
  bool settle(const std::function<bool()>& done) {
    return eventually([&] {
      app->run_pending();
      return done();
    });
  }

  bool menu_visible() {
    const auto w = app->window(platform::kTrayMenuWindow);
    return w && w->visible;
  }

  std::vector<std::string> tooltips() {
    std::vector<std::string> out;
    for (const HeadlessApp::Call& c : app->calls("tray_tooltip")) out.push_back(c.detail);
    return out;
  }

  runtime::ManualClock clock;
  std::shared_ptr<shell::Shell> shell;
};

TEST_F(Tray, SetupBuildsTheIconAndTheTooltipFollowsTheStatusUntilShutdown) {
  support::LogCapture logs("lumivane::tray=debug");
  set_up_tray();
  const auto icon = app->tray(tray::kTrayId);
  ASSERT_TRUE(icon);
  EXPECT_EQ(app->calls("tray").at(0).detail, "Lumivane") << "built with the first tooltip";
  EXPECT_EQ(icon->title, "Lumivane");
  EXPECT_TRUE(icon->icon.is_template);
  EXPECT_EQ(icon->icon.width, 64);

  // At once, then every 5 s.
  ASSERT_TRUE(eventually([&] { return tooltips().size() == 1; }));
  EXPECT_EQ(tooltips().back(), "Lumivane | Ollama off (0 loaded) | LM Studio off (0 loaded)");
  on_rt([&] {
    state::StatusSnapshot s = state::StatusSnapshot::defaults();
    s.ollama.connected = true;
    s.ollama.loaded_count = 2;
    state->status.store_provider_snapshot(s);
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(tooltips().size(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return tooltips().size() == 2; }));
  EXPECT_EQ(tooltips().back(), "Lumivane | Ollama on (2 loaded) | LM Studio off (0 loaded)");

  // Without a tray host the application runs on: one WARN tells where the dashboard is.
  app->run_pending();
  ASSERT_TRUE(eventually([&] {
    return logs.contains(support::LogLevel::Warn,
                         "no tray host shows the status icon; the dashboard is at http://lumivane.localhost:5173");
  }));

  // Once the shutdown has begun, the task ends at its next pass and the tooltip stays.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  run(shell::shutdown_sequence(app, state, 100ms));
  on_rt([&] { state->status.store_provider_snapshot(state::StatusSnapshot::defaults()); });
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(tooltips().size(), 2u);

  // A second icon under the same id is refused, and so is a second setup, which then starts no
  // tooltip task of its own.
  EXPECT_FALSE(app->create_tray(platform::TrayConfig{std::string(tray::kTrayId), "", "", icon->icon, {}, {}}));
  const std::size_t before = tooltips().size();
  EXPECT_FALSE(tray::setup(app, state, shell->tray));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(tooltips().size(), before);
}

TEST_F(Tray, AMenuWindowThatCannotBeBuiltIsReportedAndTheNextClickTriesAgain) {
  // A platform that cannot show http pages: the menu's window cannot be built.
  app->install({});
  app = std::make_shared<HeadlessApp>(platform::HeadlessOptions{"http"});
  install_shell();
  support::LogCapture logs("lumivane::tray=warn");
  set_up_tray();
  for (int i = 1; i <= 2; ++i) {
    click();
    ASSERT_TRUE(settle([&] {
      int failed = 0;
      for (const support::CapturedLog& r : logs.records())
        if (r.level == support::LogLevel::Warn && r.message.starts_with("failed to create tray menu window: "))
          ++failed;
      return failed == i;
    })) << "click "
        << i;
  }
  EXPECT_FALSE(app->has_window(platform::kTrayMenuWindow));
  EXPECT_TRUE(app->calls("position").empty());
}

TEST_F(Tray, LeftClickBuildsTheMenuHiddenShowsItOnceLoadedAndTheNextClickHidesIt) {
  support::LogCapture logs("lumivane::tray=debug");
  set_up_tray();
  app->set_cursor(Point{1400 * 2, 40});
  click();
  // The page load's show, the corner radius and the position are queued one after another:
  // the position comes last.
  ASSERT_TRUE(settle([&] { return menu_visible() && app->calls("position").size() == 1; }));
  app->run_pending();
  const auto w = app->window(platform::kTrayMenuWindow);
  EXPECT_EQ(w->config.title, "Lumivane");
  EXPECT_EQ(w->config.url, "http://127.0.0.1:5173/tray-menu?v=" LUMIVANE_VERSION);
  EXPECT_FALSE(w->config.visible) << "built hidden";
  EXPECT_FALSE(w->config.decorations);
  EXPECT_FALSE(w->config.resizable);
  EXPECT_TRUE(w->config.always_on_top);
  EXPECT_TRUE(w->config.all_workspaces);
  EXPECT_TRUE(w->config.skip_taskbar);
  EXPECT_EQ(w->width, 400);
  EXPECT_EQ(w->height, 520);
  EXPECT_EQ(w->corner_radius, 16);
  EXPECT_EQ(w->x, 1040);
  EXPECT_EQ(w->y, 25);
  EXPECT_TRUE(w->focused);
  bool logged = false;
  for (const support::CapturedLog& r : logs.records()) {
    if (r.message != "tray menu position") continue;
    logged = true;
    EXPECT_EQ(r.level, support::LogLevel::Debug);
    EXPECT_EQ(std::stod(r.field("cx").value_or("0")), 1400);
    EXPECT_EQ(std::stod(r.field("cy").value_or("0")), 20);
    EXPECT_EQ(std::stod(r.field("x").value_or("0")), 1040);
    EXPECT_EQ(std::stod(r.field("y").value_or("0")), 25);
  }
  EXPECT_TRUE(logged);

  click();
  ASSERT_TRUE(settle([&] { return !menu_visible(); }));
  // Opened again at the pointer's new place, without a new window or page load.
  app->set_cursor(Point{200, 40});
  click();
  ASSERT_TRUE(settle([&] { return menu_visible() && app->calls("position").size() == 2; }));
  EXPECT_EQ(app->window(platform::kTrayMenuWindow)->x, 0);
  EXPECT_EQ(app->calls("create").size(), 1u);
}

// The server may bind another port than the configured one: until it has, the WARN and the
// menu's window wait, and both use the port bound.
TEST_F(Tray, BeforeTheBindTheWarnAndTheMenuWaitForTheBoundPort) {
  // A new shell whose server has not bound yet.
  memory = std::make_shared<shell::Memory>();
  install_shell();
  support::LogCapture logs("lumivane::tray=warn");
  set_up_tray();
  app->set_cursor(Point{1400 * 2, 40});
  click();
  app->run_pending();
  // A settled start would build the window and log the WARN within these turns of the loop.
  for (int i = 0; i < 5; ++i) {
    on_rt([] {});
    app->run_pending();
  }
  EXPECT_FALSE(app->has_window(platform::kTrayMenuWindow));
  EXPECT_TRUE(logs.records().empty());

  bind(5180);
  ASSERT_TRUE(settle([&] { return menu_visible(); }));
  EXPECT_EQ(app->window(platform::kTrayMenuWindow)->config.url, "http://127.0.0.1:5180/tray-menu?v=" LUMIVANE_VERSION);
  ASSERT_TRUE(eventually([&] { return !logs.records().empty(); }));
  EXPECT_EQ(logs.records().front().message,
            "no tray host shows the status icon; the dashboard is at http://lumivane.localhost:5180");
  EXPECT_EQ(app->calls("create").size(), 1u);
}

TEST_F(Tray, OtherEventsChangeNothingAndTwoQuickClicksBuildOneWindow) {
  set_up_tray();
  click(TrayEvent::Button::Right);
  click(TrayEvent::Button::Middle);
  click(TrayEvent::Button::Left, TrayEvent::ButtonState::Down);
  TrayEvent double_click;
  double_click.kind = TrayEvent::Kind::DoubleClick;
  ASSERT_TRUE(app->tray_event(tray::kTrayId, double_click));
  TrayEvent enter;
  enter.kind = TrayEvent::Kind::Enter;
  ASSERT_TRUE(app->tray_event(tray::kTrayId, enter));
  app->run_pending();
  std::this_thread::sleep_for(50ms);
  app->run_pending();
  EXPECT_FALSE(app->has_window(platform::kTrayMenuWindow));

  // Two clicks before any window exists: one window.
  click();
  click();
  app->run_pending();
  ASSERT_TRUE(settle([&] { return menu_visible(); }));
  EXPECT_EQ(app->calls("create").size(), 1u);
}

TEST_F(Tray, FocusLostHidesAfterTheDelayUnlessItComesBack) {
  set_up_tray();
  click();
  ASSERT_TRUE(settle([&] { return menu_visible(); }));

  // Lose, regain within 300 ms: stays.
  ASSERT_TRUE(app->set_focus(platform::kTrayMenuWindow, false));
  app->run_pending();
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the tooltip task and the blur hide
  clock.advance(100ms);
  ASSERT_TRUE(app->set_focus(platform::kTrayMenuWindow, true));
  app->run_pending();
  clock.advance(250ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(menu_visible());

  // Lose, regain, lose again 100 ms later: hidden 300 ms after the second loss.
  ASSERT_TRUE(app->set_focus(platform::kTrayMenuWindow, false));
  app->run_pending();
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(50ms);
  ASSERT_TRUE(app->set_focus(platform::kTrayMenuWindow, true));
  app->run_pending();
  clock.advance(50ms);
  ASSERT_TRUE(app->set_focus(platform::kTrayMenuWindow, false));
  app->run_pending();
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  clock.advance(250ms);  // 300 ms after the first loss
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(menu_visible());
  clock.advance(50ms);  // 300 ms after the second
  EXPECT_TRUE(eventually([&] { return !menu_visible(); }));
}

// Hiding the menu (the pages' commands do) cancels the blur hide pending at that moment, with or
// without a menu to hide: the menu shown again before the delay ends stays.
TEST_F(Tray, HidingTheMenuCancelsThePendingBlurHide) {
  set_up_tray();
  // No menu yet: the focus loss reported, the hide, then a menu shown without the focus.
  shell->tray_menu_blurred();
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the tooltip task and the blur hide
  tray::hide_tray_menu(*memory, *app);
  platform::WindowConfig c;
  c.label = std::string(platform::kTrayMenuWindow);
  ASSERT_TRUE(app->create_window(c, nullptr));
  ASSERT_TRUE(app->show_window(platform::kTrayMenuWindow));
  clock.advance(300ms);
  on_rt([] {});  // the woken blur hide has run by now
  EXPECT_TRUE(menu_visible());

  // The menu shown: it loses the focus, is hidden and shown again (still without the focus).
  ASSERT_TRUE(app->set_focus(platform::kTrayMenuWindow, false));
  app->run_pending();
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  tray::hide_tray_menu(*memory, *app);
  EXPECT_FALSE(menu_visible());
  ASSERT_TRUE(app->show_window(platform::kTrayMenuWindow));
  clock.advance(300ms);
  on_rt([] {});
  EXPECT_TRUE(menu_visible());
}

}  // namespace
}  // namespace lumivane::shell_testing

/*
 * Puts the status icon in the tray, opens and closes a small menu window on a left click and keeps
 * the icon's tooltip current. The handlers made by `setup` spawn their work on the context's
 * executor. `toggle_tray_menu` waits for the server's port, then hides, shows again or builds the
 * window, while placement is queued to the main thread. A blur schedules a delayed hide, and a
 * generation counter in the shared memory voids it when the menu is opened again or another blur
 * follows.
 */
#include "shell/tray.hpp"

#include <algorithm>
#include <atomic>

#include "appcontext/tray_icon.hpp"
#include "shell/launch.hpp"
#include "shell/memory.hpp"
#include "shell/window_shape.hpp"
#include "support/log.hpp"

namespace lumivane::shell::tray {

namespace {

constexpr std::string_view kLog = "lumivane::tray";

// A copy, so no lock is held while a hook runs.
UpdateHooks current_hooks(const Memory& memory) { return memory.tray_update_hooks.get(); }

// Names the address the server bound, so it waits for the bind.
boost::asio::awaitable<void> warn_no_host(state::SharedState state, SharedMemory memory) {
  const std::uint16_t port = co_await launch::port_once_started(state, std::move(memory));
  const config::Settings& settings = state->settings.live();
  support::log_warn(kLog,
                    "no tray host shows the status icon; the dashboard is at " + launch::browser_url(settings, port));
  co_return;
}

// The upper end is excluded, so for two screens side by side, 0 to 1920 and 1920 to 3840, the
// value 1920 belongs to the second alone.
bool contains(double lo, double extent, double v) { return v >= lo && v < lo + extent; }

platform::Rect logical(const platform::Rect& r, double scale) {
  // Written as a negation so that NaN is caught too; `scale <= 0` would let it through to the
  // divisions.
  if (!(scale > 0)) scale = 1;
  return platform::Rect{r.x / scale, r.y / scale, r.width / scale, r.height / scale};
}

}  // namespace

void set_update_hooks(Memory& memory, UpdateHooks h) { memory.tray_update_hooks.set(std::move(h)); }

support::Result<platform::TrayImage> tray_icon_image() {
  std::optional<appcontext::DecodedImage> decoded = appcontext::decode_png_rgba(appcontext::tray_icon_png());
  if (!decoded) return support::fail("bundled tray icon is a valid PNG");
  platform::TrayImage image;
  image.width = decoded->width;
  image.height = decoded->height;
  image.rgba = std::move(decoded->rgba);
  image.is_template = true;
  return image;
}

std::string format_tooltip(const state::StatusSnapshot& status) {
  // Gives, for example, "Lumivane | Ollama on (2 loaded) | LM Studio off (0 loaded)". The count is
  // printed whether or not the provider is connected.
  std::string out = "Lumivane | Ollama ";
  out += status.ollama.connected ? "on" : "off";
  out += " (" + std::to_string(status.ollama.loaded_count) + " loaded) | LM Studio ";
  out += status.lmstudio.connected ? "on" : "off";
  out += " (" + std::to_string(status.lmstudio.loaded_count) + " loaded)";
  return out;
}

// ---- the icon ------------------------------------------------------------------------------

support::Result<void> setup(platform::AppHandle app, state::SharedState state, SharedContext context) {
  support::Result<platform::TrayImage> icon = tray_icon_image();
  if (!icon) return support::fail(icon.error());

  platform::TrayConfig config;
  config.id = std::string(kTrayId);
  config.title = std::string(kTrayTitle);
  config.tooltip = std::string(kInitialTooltip);
  config.icon = std::move(*icon);
  // The icon's handlers hold the application weakly: it holds them.
  std::weak_ptr<platform::App> weak_app = app;
  config.on_event = [weak_app, state, context](platform::App&, const platform::TrayEvent& event) {
    // Only a left click, on its release; presses, other buttons, double clicks and the pointer
    // crossing the icon do nothing.
    if (event.kind != platform::TrayEvent::Kind::Click || event.button != platform::TrayEvent::Button::Left ||
        event.state != platform::TrayEvent::ButtonState::Up) {
      return;
    }
    // The strong handle goes into the task by value and keeps the application alive across the
    // waits in `toggle_tray_menu`. If the application is already gone, the click is dropped.
    platform::AppHandle handle = weak_app.lock();
    if (!handle) return;
    runtime::spawn(context->executor, toggle_tray_menu(handle, state, context, platform::Point{event.x, event.y}));
  };
  // A missing host is reported once: the application runs on, reachable in the browser.
  auto no_host_reported = std::make_shared<std::atomic<bool>>(false);
  config.on_host = [state, context, no_host_reported](platform::App&, bool hosted) {
    // `hosted` is tested first, so a report of a present host does not use up the single warning;
    // a host that goes missing later is still reported.
    if (hosted || no_host_reported->exchange(true)) return;
    runtime::spawn(context->executor, warn_no_host(state, context->memory));
  };

  support::Result<void> built = app->create_tray(std::move(config));
  if (!built) return built;

  // The update checker and the tooltip task start only once the icon exists, so a failed build
  // leaves neither running.
  if (const UpdateHooks h = current_hooks(*context->memory); h.spawn_checker) h.spawn_checker(*app, kTrayId);
  runtime::spawn(context->executor, tooltip_task(app, state, context));
  return support::Result<void>{};
}

// ---- the menu's window ---------------------------------------------------------------------

platform::WindowConfig tray_menu_window_config(std::string url) {
  platform::WindowConfig c;
  c.label = std::string(platform::kTrayMenuWindow);
  c.title = std::string(kTrayTitle);
  c.url = std::move(url);
  c.width = kMenuWidth;
  c.height = kMenuHeight;
  // The window is placed by `position_tray_menu` and revealed by its page-load hook, so it is
  // built neither centred nor visible.
  c.center = false;
  c.visible = false;
  c.decorations = false;
  c.resizable = false;
  c.maximizable = false;
  c.shadow = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.all_workspaces = true;
  return c;
}

namespace {

// Shows the menu once its page has first finished loading, then lets the update badge tell the
// fresh page about a known update.
void tray_menu_page_loaded(const std::shared_ptr<std::atomic<bool>>& first_load, const Memory& memory,
                           platform::App& app, std::string_view label, platform::PageLoad event) {
  if (event != platform::PageLoad::Finished) return;
  // The flag starts out true and the first finished load clears it. A later reload therefore does
  // not bring a hidden menu back to the front.
  if (!first_load->exchange(false)) return;
  launch::show_and_focus(app, label);
  if (const UpdateHooks h = current_hooks(memory); h.apply) h.apply(app, kTrayId);
}

// Positions on the main thread, where the display queries answer without waiting; the show
// that follows is queued behind it.
void queue_position(const platform::AppHandle& app, platform::Point click) {
  // The queued job carries a plain pointer, so the application must still exist when the main
  // thread gets to it.
  platform::App* target = app.get();
  (void)app->run_on_main_thread([target, click] { position_tray_menu(*target, click); });
}

void after_open(platform::App& app, const state::SharedState& state, const Context& context) {
  // Reached on both opening paths, for a window shown again and for a new one, but not when the
  // click hides the menu.
  if (const UpdateHooks h = current_hooks(*context.memory); h.check_if_stale) h.check_if_stale(app, kTrayId);
  telemetry::report_tray_menu(context.executor, state, context.telemetry);
}

}  // namespace

boost::asio::awaitable<void> toggle_tray_menu(platform::AppHandle app, state::SharedState state, SharedContext context,
                                              platform::Point click) {
  // The menu's page is on the server: a click before the bind waits for it, so the window is
  // built for the port bound. Clicks are taken in order once the start is settled.
  const std::uint16_t port = co_await launch::port_once_started(state, context->memory);
  const std::string_view label = platform::kTrayMenuWindow;
  if (app->has_window(label)) {
    // An unanswered visibility query counts as hidden, so the click then opens the menu.
    if (app->window_visible(label).value_or(false)) {
      hide_tray_menu(*context->memory, *app);
      co_return;
    }
    // Voids a hide still waiting from an earlier blur, which could otherwise close the menu in the
    // moment before it gets the focus.
    context->memory->tray_menu_blur_hide_gen.fetch_add(1);
    queue_position(app, click);
    launch::show_and_focus(*app, label);
    after_open(*app, state, *context);
    co_return;
  }

  // Built here, on the one runtime thread and without a wait since the look-up: a second click
  // finds the window that the first one built.
  const config::Settings settings = state->settings.live();
  const std::optional<std::string> url = launch::tray_menu_webview_url(settings, port);
  if (!url) {
    support::log_warn(kLog, "failed to create tray menu window: the page address is not a valid URL");
    co_return;
  }
  auto first_load = std::make_shared<std::atomic<bool>>(true);
  platform::PageLoadHook hook = [first_load, memory = context->memory](platform::App& a, std::string_view l,
                                                                       platform::PageLoad e) {
    tray_menu_page_loaded(first_load, *memory, a, l, e);
  };
  support::Result<void> built = app->create_window(tray_menu_window_config(*url), std::move(hook));
  if (!built) {
    support::log_warn(kLog, "failed to create tray menu window: " + built.error());
    co_return;
  }
  window_shape::round_corners(*app, label, kMenuCornerRadius);
  // Queued without waiting for the page, whose load hook does the showing.
  queue_position(app, click);
  after_open(*app, state, *context);
}

// ---- placement -----------------------------------------------------------------------------

MenuPlacement compute_tray_menu_position_macos(double scale, platform::Point pointer,
                                               const std::vector<platform::Monitor>& monitors) {
  // The pointer is divided by the scale passed in, each monitor's rectangles by that monitor's own
  // scale. The result is in logical pixels throughout.
  if (!(scale > 0)) scale = 1;
  MenuPlacement p;
  p.cx = pointer.x / scale;
  p.cy = pointer.y / scale;
  // The first pass looks for a monitor that holds the pointer on both axes. Only if none does, the
  // next pass accepts one whose horizontal span fits, for a pointer lying above or below the
  // frames. In either pass the earliest match in the list wins.
  for (std::size_t i = 0; i < monitors.size() && !p.monitor; ++i) {
    const platform::Rect f = logical(monitors[i].frame, monitors[i].scale_factor);
    if (contains(f.x, f.width, p.cx) && contains(f.y, f.height, p.cy)) p.monitor = i;
  }
  for (std::size_t i = 0; i < monitors.size() && !p.monitor; ++i) {
    const platform::Rect f = logical(monitors[i].frame, monitors[i].scale_factor);
    if (contains(f.x, f.width, p.cx)) p.monitor = i;
  }
  // With no monitor to go by, the menu is centred on the pointer horizontally with its top at the
  // pointer's height, and nothing is clamped.
  if (!p.monitor) {
    p.x = p.cx - kMenuWidth / 2;
    p.y = p.cy;
    return p;
  }
  const platform::Monitor& m = monitors[*p.monitor];
  const platform::Rect work = logical(m.work_area, m.scale_factor);
  const double lo = work.x;
  // `std::clamp` requires that the upper bound is not below the lower one; a work area narrower
  // than the menu would break that, and the `max` then aligns the menu with the left edge. As an
  // example, a menu 300 wide in a work area from 0 to 1440 has bounds 0 and 1140, so a pointer at
  // 1400 asks for 1250 and gets 1140.
  const double hi = std::max(work.x + work.width - kMenuWidth, lo);
  p.x = std::clamp(p.cx - kMenuWidth / 2, lo, hi);
  p.y = work.y;
  return p;
}

MenuPlacement compute_tray_menu_position(double scale, platform::Point pointer,
                                         const std::vector<platform::Monitor>& monitors) {
  MenuPlacement p = compute_tray_menu_position_macos(scale, pointer, monitors);
  if (!p.monitor) return p;
  const platform::Monitor& m = monitors[*p.monitor];
  const platform::Rect frame = logical(m.frame, m.scale_factor);
  // A pointer in the lower half of the full frame means a panel at the bottom, so the menu's lower
  // edge goes to the end of the work area. With a frame 1080 high, a work area ending at 1040 and
  // a menu 400 high, a pointer at 1070 is past 540 and gives 640. In the upper half the top of the
  // work area stands.
  if (p.cy >= frame.y + frame.height / 2) {
    const platform::Rect work = logical(m.work_area, m.scale_factor);
    p.y = work.y + work.height - kMenuHeight;
  }
  return p;
}

void position_tray_menu(platform::App& app, platform::Point click) {
  // The primary monitor's scale converts the pointer; it stays 1 when there is no primary monitor
  // or its scale is not positive.
  double scale = 1;
  if (std::optional<platform::Monitor> primary = app.primary_monitor(); primary && primary->scale_factor > 0) {
    scale = primary->scale_factor;
  }
  // The pointer's present position is preferred, and the click's point serves when the platform
  // does not give one.
  const platform::Point pointer = app.cursor_position().value_or(click);
  const std::vector<platform::Monitor> monitors = app.monitors().value_or(std::vector<platform::Monitor>{});
  const MenuPlacement p = compute_tray_menu_position(scale, pointer, monitors);
  support::log_debug(kLog, "tray menu position",
                     {{"cx", std::to_string(p.cx)},
                      {"cy", std::to_string(p.cy)},
                      {"x", std::to_string(p.x)},
                      {"y", std::to_string(p.y)}});
  (void)app.set_window_position(platform::kTrayMenuWindow, p.x, p.y);
}

// ---- blur hide -----------------------------------------------------------------------------

void schedule_tray_menu_blur_hide(platform::AppHandle app, SharedContext context) {
  // `fetch_add` returns the old value, so the 1 is added again to get this blur's own number: a
  // counter at 4 becomes 5 and the generation is 5. A second blur makes it 6, and only the newer
  // task can still hide the menu.
  const std::uint64_t generation = context->memory->tray_menu_blur_hide_gen.fetch_add(1) + 1;
  runtime::spawn(context->executor, blur_hide(std::move(app), context, generation));
}

boost::asio::awaitable<void> blur_hide(platform::AppHandle app, SharedContext context, std::uint64_t generation) {
  co_await context->clock->sleep(context->blur_delay);
  // Compared after the sleep, because the counter may have moved on during it.
  if (context->memory->tray_menu_blur_hide_gen.load() != generation) co_return;
  const std::string_view label = platform::kTrayMenuWindow;
  if (!app->has_window(label)) co_return;
  const std::optional<bool> visible = app->window_visible(label);
  const std::optional<bool> focused = app->window_focused(label);
  // Hides only when both queries were answered and the menu is visible without the focus. An
  // unanswered query or a regained focus leaves it open.
  if (visible && focused && *visible && !*focused) (void)app->hide_window(label);
}

// ---- tooltip -------------------------------------------------------------------------------

void update_tooltip(platform::App& app, const state::AppState& state) {
  const std::string text = format_tooltip(state.status.provider_snapshot());
  if (app.has_tray(kTrayId)) (void)app.set_tray_tooltip(kTrayId, text);
}

boost::asio::awaitable<void> tooltip_task(platform::AppHandle app, state::SharedState state, SharedContext context) {
  for (;;) {
    // Tested once per round, so after the flag is set the task ends at its next wake-up, up to one
    // interval later. The first update happens at once, before any sleep.
    if (state->tasks.shutting_down) co_return;
    update_tooltip(*app, *state);
    co_await context->clock->sleep(context->tooltip_interval);
  }
}

}  // namespace lumivane::shell::tray

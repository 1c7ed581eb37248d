/*
 * Asks the updater for a newer version, keeps the answer in the shell's memory and shows it on the
 * tray icon, the dock and the pages. The periodic loop and the check on demand share one
 * coroutine, which notes its start time, awaits the updater, stores the version or none, and then
 * redraws. The redraw takes the version from memory, so it can also run without a check. The
 * environment must be set first, because no check starts without it.
 */
#include "shell/update_badge.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "appcontext/app_config.hpp"
#include "shell/launcher_entry.hpp"
#include "shell/memory.hpp"
#include "support/log.hpp"

namespace lumivane::shell::update_badge {

namespace {

constexpr std::string_view kLogTarget = "lumivane";

boost::asio::awaitable<void> checker(platform::AppHandle app, SharedMemory memory, std::string tray_id,
                                     std::shared_ptr<const Environment> env) {
  co_await env->clock->sleep(kFirstCheckAfter);
  // The loop has no exit of its own. A failed check returns normally, so the next one still
  // follows after the period.
  for (;;) {
    co_await check_once(app, memory, tray_id);
    co_await env->clock->sleep(kCheckPeriod);
  }
}

}  // namespace

void draw_dot(platform::TrayImage& image) {
  // The pixel pointer below relies on exactly four bytes per pixel. The sides are widened before
  // multiplying, so the product is not computed in int.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return;
  const float w = static_cast<float>(image.width);
  const float h = static_cast<float>(image.height);
  // For a 64 x 64 icon r is 12.8, the ring 16 and the centre (48, 16). Pixel (48, 16) lies about
  // 0.7 away and turns red; pixel (48, 2) lies about 13.5 away, between the two radii, and turns
  // transparent.
  const float r = std::min(w, h) * 0.2f;
  const float ring = r * 1.25f;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const float dy = (static_cast<float>(y) + 0.5f) - ring;
      // Same as x + 0.5 minus the centre w - ring, which puts the ring against the top and right
      // edges.
      const float dx = (static_cast<float>(x) + 0.5f) + (ring - w);
      const float d = std::sqrt(dy * dy + dx * dx);
      char* p = image.rgba.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + x) * 4;
      if (d <= r) {
        p[0] = static_cast<char>(0xFF);
        p[1] = static_cast<char>(0x3B);
        p[2] = static_cast<char>(0x30);
        p[3] = static_cast<char>(0xFF);
      } else if (d <= ring) {
        p[3] = 0;
      }
    }
  }
}

void set_environment(Memory& memory, std::shared_ptr<const Environment> environment) {
  memory.update_environment.set(std::move(environment));
}

std::shared_ptr<const Environment> environment(const Memory& memory) { return memory.update_environment.get(); }

updater::Config build_updater_config() {
  const appcontext::UpdaterConfig& built = appcontext::updater();
  updater::Config c;
  // Only the first endpoint is used; with an empty list the config keeps its default.
  if (!built.endpoints.empty()) c.endpoint = built.endpoints.front();
  c.pubkey = built.pubkey;
  c.current_version = std::string(appcontext::kVersion);
  c.install = updater::startup_location();
  return c;
}

runtime::TaskHandle spawn_checker(platform::AppHandle app, SharedMemory memory, std::string tray_id) {
  std::shared_ptr<const Environment> env = environment(*memory);
  if (!env) return {};
  // The task holds this environment for its sleeps, while each check looks up the current one
  // again.
  return runtime::spawn(env->executor, checker(std::move(app), std::move(memory), std::move(tray_id), env));
}

std::optional<runtime::TaskHandle> check_if_stale(platform::AppHandle app, SharedMemory memory, std::string tray_id) {
  std::shared_ptr<const Environment> env = environment(*memory);
  if (!env) return std::nullopt;
  // With no recorded time no check has started yet, so one starts at once.
  if (const std::optional<runtime::Clock::time_point> last = memory->last_update_check.get()) {
    // Whole seconds: 59.9 s counts as 59.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(env->clock->now() - *last);
    if (elapsed < kStaleAfter) return std::nullopt;
  }
  return runtime::spawn(env->executor, check_once(std::move(app), std::move(memory), std::move(tray_id)));
}

boost::asio::awaitable<void> check_once(platform::AppHandle app, SharedMemory memory, std::string tray_id) {
  std::shared_ptr<const Environment> env = environment(*memory);
  if (!env) co_return;
  // Stored before the await, so a check that is still running or has failed also holds back the
  // next one on demand.
  memory->last_update_check.set(env->clock->now());
  // Calling an empty std::function would throw, so a missing updater is turned into an ordinary
  // failure here.
  support::Result<std::shared_ptr<const updater::Updater>> obtained =
      env->updater
          ? env->updater()
          : support::Result<std::shared_ptr<const updater::Updater>>(support::fail("the updater is not available"));
  if (!obtained) {
    support::log_debug(kLogTarget, "update check failed: " + obtained.error());
    co_return;
  }
  const std::shared_ptr<const updater::Updater> the_updater = *obtained;
  auto answer = co_await the_updater->check();
  if (!answer) {
    support::log_debug(kLogTarget, "update check failed: " + answer.error());
    co_return;
  }
  const std::optional<updater::Update>& update = *answer;
  std::optional<std::string> found;
  if (update) found = update->version;
  // A successful answer without an update stores none, which removes an earlier dot and badge. The
  // failures above return before this and keep the known version.
  memory->available_version.set(std::move(found));
  update_badge::apply(*app, *memory, tray_id);
}

void apply(platform::App& app, const Memory& memory, std::string_view tray_id) {
  const std::optional<std::string> version = memory.available_version.get();
  const std::shared_ptr<const Environment> env = environment(memory);

  // The version goes out as a JSON string. Invalid UTF-8 is replaced, since the default handler
  // would throw.
  if (version)
    (void)app.emit(kUpdateAvailableEvent,
                   nlohmann::json(*version).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

  if (app.has_tray(tray_id)) {
    // Decoding the built-in icon fails only for a broken build; then the icon stays as it is.
    if (support::Result<platform::TrayImage> image = tray::tray_icon_image()) {
      if (version) draw_dot(*image);
      (void)app.set_tray_icon(tray_id, std::move(*image));
    }
  }

  // The badge belongs to the application; any window will do, and with none it stays as it is.
  const bool has_window = app.has_window(platform::kMainWindow) || app.has_window(platform::kSplashWindow) ||
                          app.has_window(platform::kTrayMenuWindow);
  if (!has_window) return;
  // The label is passed on as it is first and moved only at its last use.
  std::optional<std::string> label = version ? std::optional<std::string>("1") : std::nullopt;
  (void)app.set_badge_label(label);
  if (env && env->launcher_badge) env->launcher_badge(std::move(label));
}

void send_launcher_badge(std::optional<std::string> label) {
  // The label's text is not read: any label gives a count of 1.
  LauncherEntry::shared().update(label ? std::optional<std::int64_t>(1) : std::nullopt);
}

}  // namespace lumivane::shell::update_badge

/*
 * Turns a command name and JSON arguments sent by a page into a call on the settings store, the
 * windows, the tray menu or the launch code, and hands back an Outcome. The dispatch function
 * looks in the table of commands without arguments first, then tries the names whose arguments it
 * must read, and builtin_platform_command searches a second table whose bodies read their raw
 * arguments themselves. The bodies are coroutines that take their Context by value, so the state
 * and memory it refers to stay reachable across a suspension. Expected failures travel as a failed
 * Outcome with a text for the page.
 */
#include "shell/commands.hpp"

#include <atomic>
#include <cmath>
#include <map>

#include "appcontext/app_config.hpp"
#include "config/settings_file.hpp"
#include "json/access.hpp"
#include "json/reader.hpp"
#include "runtime/runtime.hpp"
#include "shell/boot.hpp"
#include "shell/launch.hpp"
#include "shell/memory.hpp"
#include "shell/shutdown.hpp"
#include "shell/splash.hpp"
#include "shell/tray_menu.hpp"
#include "tls/certs.hpp"

namespace lumivane::shell::commands {

namespace {

using bridge::Context;
using bridge::Outcome;
using bridge::Value;
using Awaitable = boost::asio::awaitable<Outcome>;

// Built from settings_to_json, so there is no second mapping of the settings' fields here to keep
// in step.
Value settings_value(const config::Settings& s) { return json::parse_ordered_payload(config::settings_to_json(s)); }

// Reads the atomic once per call, so a command builds its URL from a single port value even if the
// server binds in the meantime.
std::uint16_t bound_port(const state::SharedState& state) {
  return static_cast<std::uint16_t>(state->bound_port.load());
}

// ---- settings ----------------------------------------------------------------------------

Awaitable get_app_settings(Context c) { co_return settings_value(c.state->settings.live()); }

Awaitable save_app_settings(Context c, config::Settings incoming) {
  state::SettingsStore::Saved saved = co_await c.state->settings.save(std::move(incoming));
  if (!saved) co_return support::fail(saved.error());
  // Reached only after a successful save and taken from the saved settings, so a failed save
  // leaves configured_port as it was. bound_port is not touched here: a new server_port does not
  // change the port the URLs in this module use.
  c.state->configured_port.store(saved->server_port);
  co_return settings_value(*saved);
}

void set_geometry(double width, double height, bool maximized, config::Settings& s) {
  s.window_width = width;
  s.window_height = height;
  s.window_maximized = maximized;
}

// The geometry stays live even when the file cannot be written; the error goes to the page.
Awaitable save_window_size(Context c, double width, double height, bool maximized) {
  // Touches only the three geometry fields of the settings the store passes in, so a size report
  // cannot put back old values of other fields. The values are captured by copy because the change
  // is handed over to a coroutine.
  state::SettingsStore::Change change = [width, height, maximized](config::Settings& s) {
    set_geometry(width, height, maximized, s);
  };
  state::SettingsStore::Saved saved = co_await c.state->settings.update(std::move(change), true);
  if (!saved) co_return support::fail(saved.error());
  co_return Value(nullptr);
}

// ---- addresses and boot ------------------------------------------------------------------

Awaitable get_api_base(Context c) { co_return Value(api_base(c.state->settings.live(), bound_port(c.state))); }

Awaitable get_dashboard_url(Context c) {
  co_return Value(dashboard_url(c.state->settings.live(), bound_port(c.state)));
}

Awaitable get_api_port(Context c) { co_return Value(c.state->bound_port.load()); }

Awaitable get_boot_stage(Context c) {
  const std::optional<boot::BootProgress> last = boot::last_boot_progress(*c.memory);
  // A page that asks before the first announcement gets null instead of an object and must accept
  // both.
  if (!last) co_return Value(nullptr);
  Value v = Value::object();
  v["stage"] = last->stage;
  // The key is present even without a message, so an object reply has the same two keys each time.
  v["message"] = last->message ? Value(*last->message) : Value(nullptr);
  co_return v;
}

Awaitable boot_complete(Context c) { co_return Value(c.memory->boot_complete.load()); }

Awaitable finish_boot(Context c) {
  co_await splash::finish(c.app, c.state, c.memory);
  co_return Value(nullptr);
}

// A fixed answer; neither the settings nor the platform is asked.
Awaitable direct_distribution(Context) { co_return Value(true); }

// ---- launching ---------------------------------------------------------------------------

Awaitable open_in_app(Context c) {
  // The window is shown from this copy of the settings before the interface is remembered, so it
  // does not wait for the save. The outcome of that save is not reported: the page gets null
  // either way.
  const config::Settings settings = c.state->settings.live();
  launch::show_main_window(*c.app, c.memory, settings, bound_port(c.state));
  co_await launch::remember_interface(c.state, "app");
  co_return Value(nullptr);
}

Awaitable open_in_browser(Context c) {
  const config::Settings settings = c.state->settings.live();
  launch::open_browser_url(*c.app, settings, bound_port(c.state));
  co_await launch::remember_interface(c.state, "browser");
  co_return Value(nullptr);
}

// ---- tray menu and exit ------------------------------------------------------------------

Awaitable tray_menu_hide(Context c) {
  tray::hide_tray_menu(*c.memory, *c.app);
  co_return Value(nullptr);
}

Awaitable tray_menu_open_app(Context c) {
  // Must come before the call below, which moves the context away; memory and app cannot be
  // reached through `c` afterwards.
  tray::hide_tray_menu(*c.memory, *c.app);
  Outcome out = co_await open_in_app(std::move(c));
  co_return out;
}

Awaitable tray_menu_open_browser(Context c) {
  tray::hide_tray_menu(*c.memory, *c.app);
  Outcome out = co_await open_in_browser(std::move(c));
  co_return out;
}

Awaitable tray_menu_open_settings(Context c) {
  // The path is a literal, so this skips the is_tray_page check that tray_menu_open_page makes on
  // a path sent by a page.
  co_await tray::tray_menu_open_page(c.app, c.state, c.memory, "/settings");
  co_return Value(nullptr);
}

Awaitable tray_menu_open_page(Context c, std::string path) {
  // Checked before anything else happens, so a refused path opens no page and the reply carries
  // the path in its text.
  if (!tray::is_tray_page(path)) co_return support::fail("unknown page: " + path);
  co_await tray::tray_menu_open_page(c.app, c.state, c.memory, std::move(path));
  co_return Value(nullptr);
}

Awaitable exit_app(Context c) {
  // The reply is produced only once the shutdown sequence has returned.
  co_await shutdown_sequence(c.app, c.state);
  co_return Value(nullptr);
}

Awaitable tray_menu_exit(Context c) {
  tray::hide_tray_menu(*c.memory, *c.app);
  Outcome out = co_await exit_app(std::move(c));
  co_return out;
}

// The trust tool runs on the blocking pool: neither the runtime thread nor the windows' thread
// waits for it; the reply goes once it has exited.
Awaitable trust_local_certificate(Context) {
  auto job = [] { return tls::trust_cert(); };
  support::Result<void> trusted = co_await runtime::spawn_blocking(std::move(job));
  if (!trusted) co_return support::fail(trusted.error());
  co_return Value(nullptr);
}

// ---- dispatch ----------------------------------------------------------------------------

// Reads argument `key` of `command` into `out`; false with `error` set when it is missing or
// ill-typed.
template <class T>
bool argument(const nlohmann::json& args, std::string_view key, std::string_view command, T& out, std::string& error) {
  // The type of `out` decides which JSON values are accepted. On failure `out` keeps its earlier
  // value, and callers that join several reads with || stop at the first bad argument, so `error`
  // belongs to that one.
  std::optional<T> v = json::read_argument<T>(args, key, command, error);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

using Body = Awaitable (*)(Context);

// Commands that take no arguments; a new one needs only an entry here, while one with arguments
// needs its own branch in dispatch. The keys are views of string literals, so they outlive the
// table, and std::less<> lets find take a std::string or a view without building a key.
// "dashboard_url" maps to get_dashboard_url because the plain name belongs to the URL helper
// further down.
const std::map<std::string_view, Body, std::less<>>& plain_commands() {
  static const std::map<std::string_view, Body, std::less<>> table{
      {"get_app_settings", &get_app_settings},
      {"get_api_base", &get_api_base},
      {"dashboard_url", &get_dashboard_url},
      {"get_api_port", &get_api_port},
      {"get_boot_stage", &get_boot_stage},
      {"boot_complete", &boot_complete},
      {"finish_boot", &finish_boot},
      {"open_in_app", &open_in_app},
      {"open_in_browser", &open_in_browser},
      {"tray_menu_hide", &tray_menu_hide},
      {"tray_menu_open_app", &tray_menu_open_app},
      {"tray_menu_open_browser", &tray_menu_open_browser},
      {"tray_menu_open_settings", &tray_menu_open_settings},
      {"exit_app", &exit_app},
      {"tray_menu_exit", &tray_menu_exit},
      {"trust_local_certificate", &trust_local_certificate},
      {"direct_distribution", &direct_distribution},
  };
  return table;
}

// ---- platform commands -------------------------------------------------------------------

std::atomic<std::uint64_t> next_listener_id{1};

Awaitable app_version(Context, nlohmann::json) { co_return Value(std::string(appcontext::kVersion)); }

// No listener is recorded here: the event name is only checked, and the reply is the next number,
// 1, 2, 3 and so on. The atomic increment keeps the ids distinct when calls overlap, and 0 is not
// among the first ones handed out.
Awaitable event_listen(Context, nlohmann::json args) {
  std::string error;
  std::string event;
  if (!argument(args, "event", "plugin:event|listen", event, error)) co_return support::fail(error);
  co_return Value(next_listener_id.fetch_add(1));
}

// Both arguments must be present and well-typed, but there is no record to remove, so an id that
// was not handed out gets null as well.
Awaitable event_unlisten(Context, nlohmann::json args) {
  std::string error;
  std::string event;
  std::uint64_t id = 0;
  if (!argument(args, "event", "plugin:event|unlisten", event, error) ||
      !argument(args, "eventId", "plugin:event|unlisten", id, error))
    co_return support::fail(error);
  co_return Value(nullptr);
}

// Looks at the window that made the call, found by its label; a window that is gone becomes an
// error text instead of an empty geometry.
support::Result<platform::WindowGeometry> geometry(const Context& c) {
  std::optional<platform::WindowGeometry> g = c.app->window_geometry(c.caller.label);
  if (!g) return support::fail("window not found: " + c.caller.label);
  return *g;
}

double scale_of(const Context& c) {
  const double s = c.app->window_scale_factor(c.caller.label).value_or(1.0);
  // Zero, negative, NaN and infinite factors all become 1.0, as does a missing one, so the
  // multiplication and rounding in window_inner_size get a usable factor. NaN is caught by the
  // first test, since comparing it with 0 gives false.
  return s > 0 && std::isfinite(s) ? s : 1.0;
}

// Physical pixels: the logical size times the display's scale factor.
Awaitable window_inner_size(Context c, nlohmann::json) {
  support::Result<platform::WindowGeometry> g = geometry(c);
  if (!g) co_return support::fail(g.error());
  const double s = scale_of(c);
  Value v = Value::object();
  // llround rounds halves away from zero: a logical width of 801 at scale 1.5 is 1201.5 and is
  // reported as 1202.
  v["width"] = static_cast<std::int64_t>(std::llround(g->width * s));
  v["height"] = static_cast<std::int64_t>(std::llround(g->height * s));
  co_return v;
}

Awaitable window_scale_factor(Context c, nlohmann::json) {
  // Needed because scale_of answers 1.0 for a missing window, which would look like an ordinary
  // display.
  if (!c.app->has_window(c.caller.label)) co_return support::fail("window not found: " + c.caller.label);
  co_return Value(scale_of(c));
}

Awaitable window_is_maximized(Context c, nlohmann::json) {
  support::Result<platform::WindowGeometry> g = geometry(c);
  if (!g) co_return support::fail(g.error());
  co_return Value(g->maximized);
}

// Logical pixels: {"width": number, "height": number}.
Awaitable window_set_size(Context c, nlohmann::json args) {
  std::string error;
  double width = 0;
  double height = 0;
  if (!argument(args, "width", "plugin:window|set_size", width, error) ||
      !argument(args, "height", "plugin:window|set_size", height, error))
    co_return support::fail(error);
  support::Result<void> done = c.app->set_window_size(c.caller.label, width, height);
  if (!done) co_return support::fail(done.error());
  co_return Value(nullptr);
}

Awaitable window_start_dragging(Context c, nlohmann::json) {
  support::Result<void> done = c.app->start_dragging(c.caller.label);
  if (!done) co_return support::fail(done.error());
  co_return Value(nullptr);
}

Awaitable window_toggle_maximize(Context c, nlohmann::json) {
  support::Result<void> done = c.app->toggle_maximize(c.caller.label);
  if (!done) co_return support::fail(done.error());
  co_return Value(nullptr);
}

// Starts the program again with the same arguments; no shutdown sequence runs.
Awaitable process_restart(Context c, nlohmann::json) {
  c.app->request_restart();
  co_return Value(nullptr);
}

}  // namespace

std::string api_base(const config::Settings& settings, std::uint16_t port) {
  return launch::loopback_base_url(settings, port);
}

std::string dashboard_url(const config::Settings& settings, std::uint16_t port) {
  return launch::browser_url(settings, port);
}

boost::asio::awaitable<std::optional<Outcome>> dispatch(Context context, std::string name, nlohmann::json args) {
  const auto& plain = plain_commands();
  // Arguments sent along with one of these commands are ignored.
  if (auto it = plain.find(name); it != plain.end()) {
    Outcome out = co_await it->second(std::move(context));
    co_return out;
  }
  std::string error;
  if (name == "save_app_settings") {
    config::Settings settings;
    // The explicit Outcome makes this a present result that holds a failure: the command exists
    // but its arguments were refused. Only an unknown name gives nullopt, so the caller can tell
    // the two apart.
    if (!argument(args, "settings", name, settings, error)) co_return Outcome(support::fail(error));
    Outcome out = co_await save_app_settings(std::move(context), std::move(settings));
    co_return out;
  }
  if (name == "save_window_size") {
    double width = 0;
    double height = 0;
    bool maximized = false;
    if (!argument(args, "width", name, width, error) || !argument(args, "height", name, height, error) ||
        !argument(args, "maximized", name, maximized, error))
      co_return Outcome(support::fail(error));
    Outcome out = co_await save_window_size(std::move(context), width, height, maximized);
    co_return out;
  }
  if (name == "tray_menu_open_page") {
    std::string path;
    if (!argument(args, "path", name, path, error)) co_return Outcome(support::fail(error));
    Outcome out = co_await tray_menu_open_page(std::move(context), std::move(path));
    co_return out;
  }
  co_return std::nullopt;
}

std::optional<bridge::PlatformCommand> builtin_platform_command(std::string_view name) {
  using Fn = Awaitable (*)(Context, nlohmann::json);
  // Looked up by the full name, prefix included. The lookup runs nothing: the caller receives the
  // body and calls it with the context and the raw arguments.
  static const std::map<std::string_view, Fn, std::less<>> table{
      {"plugin:app|version", &app_version},
      {"plugin:event|listen", &event_listen},
      {"plugin:event|unlisten", &event_unlisten},
      {"plugin:window|inner_size", &window_inner_size},
      {"plugin:window|scale_factor", &window_scale_factor},
      {"plugin:window|is_maximized", &window_is_maximized},
      {"plugin:window|set_size", &window_set_size},
      {"plugin:window|start_dragging", &window_start_dragging},
      {"plugin:window|internal_toggle_maximize", &window_toggle_maximize},
      {"plugin:process|restart", &process_restart},
  };
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return bridge::PlatformCommand(it->second);
}

}  // namespace lumivane::shell::commands

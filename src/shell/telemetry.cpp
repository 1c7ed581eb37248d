/*
 * Keeps an identifier for the installation, turns screen views and a periodic beat into JSON
 * events and posts them to the configured collector. Views write the activity record and beats
 * read it, both under one mutex; `event` then builds the text and `post` sends it through a client
 * that exists only when the collector has an endpoint. Views leave through `dispatch` as detached
 * tasks, while the heartbeat loop awaits its own post. Callers read the live `usage_data_enabled`
 * setting and pass it in, so a view is recorded even when no event is made.
 */
#include "shell/telemetry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "config/settings_file.hpp"
#include "json/writer.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace lumivane::shell::telemetry {

namespace fs = std::filesystem;

fs::path install_id_path() {
  fs::path p = config::settings_path();
  p.replace_filename(std::string(kInstallIdFile));
  return p;
}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 32 hex digits as 8-4-4-4-12.
std::string hyphenate(std::string_view hex32) {
  // Indexes 32 characters without a bounds test, so callers check the length first. The positions
  // count digits only: a hyphen goes in before digits 8, 12, 16 and 20, which makes 36 characters.
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(support::to_lower_ascii(hex32[i]));
  }
  return out;
}

// The positions here count the hyphens already passed, so they are 8, 13, 18 and 23 where
// `hyphenate` has 8, 12, 16 and 20. The 32 digits left over go through `hyphenate`, which also
// lowers their case.
std::optional<std::string> parse_hyphenated(std::string_view t) {
  if (t.size() != 36) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
    } else {
      if (!is_hex(t[i])) return std::nullopt;
      hex.push_back(t[i]);
    }
  }
  return hyphenate(hex);
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  // An empty file inserts nothing, which sets the fail bit on `ss` but not the bad bit on `in`. It
  // therefore counts as read, with empty text, and the caller finds no UUID in it.
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

void write_private_file(const fs::path& path, std::string_view text) {
  // The mode passed to `open` applies only when the file is created; the `fchmod` that follows
  // gives an existing file 0600 as well, before any text is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  std::size_t done = 0;
  // `write` may take fewer bytes than offered, so each round goes on from `done`. An interrupted
  // call is repeated; any other error ends the loop and leaves the file short, and a cut-off
  // identifier does not parse on the next load.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::optional<std::string> parse_uuid(std::string_view t) {
  // The length picks the form: 32 for bare digits, 38 for braces around 36 characters, 45 for the
  // nine-character prefix and 36 more. Whatever is left must pass as plain hyphenated text. The
  // prefix is compared case-sensitively, unlike the digits.
  if (t.size() == 32) {
    for (char c : t) {
      if (!is_hex(c)) return std::nullopt;
    }
    return hyphenate(t);
  }
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return parse_hyphenated(t.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  if (t.size() == urn.size() + 36 && t.starts_with(urn)) return parse_hyphenated(t.substr(urn.size()));
  return parse_hyphenated(t);
}

std::string load_or_create_install_id(const fs::path& path) {
  std::string text;
  // Text that is not valid UTF-8 is treated like a file without a UUID and never reaches the
  // Unicode trim. An identifier found in another form is returned normalised, but the file is left
  // as it was.
  if (read_file(path, text) && support::is_valid_utf8(text)) {
    if (auto id = parse_uuid(support::trim_unicode(text))) return *id;
  }
  std::string id = support::new_uuid_v4();
  // The directory has to exist before the file can be created in it. A bare file name has no
  // parent, so there is nothing to make.
  if (path.has_parent_path()) (void)config::create_private_dirs(path.parent_path());
  write_private_file(path, id);
  return id;
}

// ---- screens, language, platform -------------------------------------------------------------

std::optional<Screen> screen_for_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) path = "/";
  static constexpr Screen kScreens[] = {
      kDashboardScreen,          {"/models", "Models"}, {"/providers", "Providers"},
      {"/settings", "Settings"}, {"/setup", "Setup"},   kTrayMenuScreen,
  };
  // The comparison is exact and case-sensitive: "/models/" has become "/models" by now and
  // matches, while "/models/x" and "/Models" give none.
  for (const Screen& s : kScreens) {
    if (s.path == path) return s;
  }
  return std::nullopt;
}

// A plain prefix test, so "tr", "tr-TR" and "tr_CY" all give "tr-TR", while "TR" gives "en-US".
std::string_view language_for_locale(std::string_view locale) { return locale.starts_with("tr") ? "tr-TR" : "en-US"; }

namespace {

// The architecture of this build, as `uname -m` names it.
constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7l";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  // Reached only for an architecture not listed above, so `LUMIVANE_TARGET_ARCH` has to be defined
  // for those builds alone.
  return LUMIVANE_TARGET_ARCH;
#endif
}

constexpr std::string_view kProduct = "Lumivane";

// The platform's two texts, made together: the events' "platform" and the User-Agent's
// system part.
struct PlatformTexts {
  std::string_view name;
  std::string user_agent_system;
};

const PlatformTexts& platform_texts() {
  // Built on first use, once even when several threads ask together, and kept until the process
  // ends. The views and references handed out by the functions below rely on that lifetime.
  static const PlatformTexts texts = [] {
#if defined(__APPLE__)
    // This text is the same on every Mac; `build_arch` is not consulted here.
    return PlatformTexts{"macOS", "Macintosh; Intel Mac OS X 10_15_7"};
#elif defined(__linux__)
    return PlatformTexts{"Linux", "X11; Linux " + std::string(build_arch())};
#else
    return PlatformTexts{"Unknown", "Unknown " + std::string(build_arch())};
#endif
  }();
  return texts;
}

}  // namespace

std::string_view platform_name() { return platform_texts().name; }

const std::string& user_agent() {
  // The version macro must be a string literal, because it is joined to the "/" before it as
  // adjacent literals.
  static const std::string ua =
      "Mozilla/5.0 (" + platform_texts().user_agent_system + ") " + std::string(kProduct) + "/" LUMIVANE_VERSION;
  return ua;
}

Collector build_collector() {
  Collector c;
  const std::string host = LUMIVANE_TELEMETRY_HOST;
  if (!host.empty()) c.endpoint = "https://" + host + "/api/send";
  c.hostname = LUMIVANE_TELEMETRY_HOSTNAME;
  c.website = LUMIVANE_TELEMETRY_SITE_ID;
  return c;
}

// ---- the telemetry object -----------------------------------------------------------------------

Telemetry::Telemetry(std::string install_id) : Telemetry(std::move(install_id), build_collector()) {}

Telemetry::Telemetry(std::string install_id, Collector collector, runtime::Clock& clock)
    : install_id_(std::move(install_id)), version_(LUMIVANE_VERSION), collector_(std::move(collector)), clock_(&clock) {
  // No collector, no client: nothing can leave the machine.
  if (!collector_.endpoint.empty()) {
    // The time limit and the User-Agent belong to the client, so `post` does not set them on each
    // request.
    http::ClientOptions options;
    options.total_timeout = kSendTimeout;
    options.default_headers.set("User-Agent", user_agent());
    client_.emplace(std::move(options));
  }
}

Activity Telemetry::activity() const {
  std::lock_guard lk(mutex_);
  return activity_;
}

void Telemetry::set_screen_size(std::uint32_t width, std::uint32_t height) {
  // The text is made before the lock is taken, so the mutex is held only for the move.
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::lock_guard lk(mutex_);
  activity_.screen_size = std::move(size);
}

void Telemetry::touch() {
  const runtime::Clock::time_point now = clock_->now();
  std::lock_guard lk(mutex_);
  activity_.last_activity = now;
}

std::optional<std::string> Telemetry::view(Screen screen, bool send, std::string_view locale) {
  const runtime::Clock::time_point now = clock_->now();
  std::lock_guard lk(mutex_);
  // Screen, instant and event are handled under one lock, so the event carries the size that was
  // stored when the view was recorded.
  activity_.current_screen = screen;
  activity_.last_activity = now;
  if (!send) return std::nullopt;
  return event(screen, std::nullopt, locale, activity_.screen_size);
}

// With all windows hidden, 59 s since the last activity gives "heartbeat" and 60 s gives "alive";
// with one visible the answer is "heartbeat" however long the user has been idle. The record is
// only read, so a beat never counts as activity. Until a first view the event names the dashboard,
// the record's initial screen.
std::optional<std::string> Telemetry::heartbeat(bool send, bool window_visible, std::string_view locale,
                                                runtime::Clock::time_point now) {
  if (!send) return std::nullopt;
  std::lock_guard lk(mutex_);
  // Whole seconds: 59.9 s without input still counts as present.
  const bool away = !window_visible && (!activity_.last_activity || std::chrono::duration_cast<std::chrono::seconds>(
                                                                        now - *activity_.last_activity) >= kAwayAfter);
  return event(activity_.current_screen, away ? "alive" : "heartbeat", locale, activity_.screen_size);
}

// Takes no lock itself: `view` and `heartbeat` call it with `mutex_` held, and a `std::mutex` must
// not be locked twice by one thread. The values that change therefore come in as arguments, and
// the members it reads are fixed after construction.
std::string Telemetry::event(Screen screen, std::optional<std::string_view> name, std::string_view locale,
                             std::string_view screen_size) const {
  // Keys in ascending byte order, at both levels.
  json::Writer w;
  w.begin_object();
  w.key("payload");
  w.begin_object();
  w.key("data");
  w.begin_object();
  w.key("platform");
  w.string(platform_name());
  w.key("version");
  w.string(version_);
  w.end_object();
  w.key("hostname");
  w.string(collector_.hostname);
  w.key("id");
  w.string(install_id_);
  w.key("language");
  w.string(language_for_locale(locale));
  if (name) {
    w.key("name");
    w.string(*name);
  }
  w.key("screen");
  w.string(screen_size);
  w.key("title");
  w.string(screen.title);
  w.key("url");
  w.string(screen.path);
  w.key("website");
  w.string(collector_.website);
  w.end_object();
  w.key("type");
  w.string("event");
  w.end_object();
  return w.take();
}

namespace {

// Keeps the object alive for the send.
boost::asio::awaitable<void> post_detached(SharedTelemetry telemetry, std::string event) {
  co_await telemetry->post(std::move(event));
}

}  // namespace

void Telemetry::dispatch(const boost::asio::any_io_executor& executor, std::shared_ptr<Telemetry> telemetry,
                         std::optional<std::string> event) {
  if (!event || !telemetry) return;
  // `post` is a member coroutine and holds no more than `this`. The wrapper takes the shared
  // pointer by value into its own frame, so the object lives until the send is over.
  runtime::spawn(executor, post_detached(std::move(telemetry), std::move(*event)));
}

boost::asio::awaitable<void> Telemetry::post(std::string event) const {
  if (!client_) co_return;
  http::Request request;
  request.method = "POST";
  request.url = collector_.endpoint;
  request.headers.set("Content-Type", "application/json");
  request.body = std::move(event);
  const http::Client client = *client_;
  try {
    // The head is enough: dropping the answer ends the transfer without reading its body.
    // Whatever happened, the event is gone; nothing is logged or retried.
    http::Result<http::StreamResponse> answer = co_await client.stream(std::move(request));
    (void)answer;
  } catch (const std::exception& e) {
    // Cancellation has to pass through: if it were swallowed here, an aborted heartbeat task would
    // return to its loop. Other exceptions end here, like the failures held in `answer`.
    if (runtime::is_cancellation(e)) throw;
  }
}

// ---- windows, heartbeat, reports ----------------------------------------------------------------

bool any_window_visible(platform::App& app) {
  // Both queries are needed, since a minimised window may still report itself as visible. The
  // first window that passes settles the answer.
  for (std::string_view label : {platform::kMainWindow, platform::kSplashWindow, platform::kTrayMenuWindow}) {
    const bool visible = app.window_visible(label).value_or(false);
    const bool minimized = app.window_minimized(label).value_or(false);
    if (visible && !minimized) return true;
  }
  return false;
}

namespace {

// A monitor's size in logical pixels, rounded; none for sizes that make no sense.
std::optional<std::pair<std::uint32_t, std::uint32_t>> logical_size(const platform::Monitor& m) {
  const double scale = m.scale_factor;
  // The scale is a divisor, so zero, negative and non-finite values are turned away first. For
  // example, 2880 by 1800 at scale 2 gives 1440 by 900, and a width of 1366 at scale 1.5 gives
  // 910.67, rounded to 911.
  if (!std::isfinite(scale) || scale <= 0) return std::nullopt;
  const double w = std::round(m.frame.width / scale);
  const double h = std::round(m.frame.height / scale);
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  // Converting a double outside the target's range to an integer is undefined behaviour, so the
  // range is tested before the casts.
  if (!std::isfinite(w) || !std::isfinite(h) || w < 0 || h < 0 || w > kMax || h > kMax) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

boost::asio::awaitable<void> heartbeat_task(platform::AppHandle app, state::SharedState state,
                                            SharedTelemetry telemetry) {
  runtime::Clock& clock = telemetry->clock();
  runtime::Interval interval(clock, kHeartbeatPeriod);
  // The first tick completes at once: the first heartbeat comes one period after start.
  co_await interval.tick();
  for (;;) {
    co_await interval.tick();
    // Read afresh on each tick, so a changed setting takes effect at the next beat. The flag and
    // the locale are copied out, and the reference is not used after the wait below.
    const config::Settings& settings = state->settings.live();
    const bool send = settings.usage_data_enabled;
    const std::string locale = settings.locale;
    // With sending off the windows are not queried at all; `heartbeat` then returns none before it
    // looks at `visible`.
    const bool visible = send && any_window_visible(*app);
    std::optional<std::string> event = telemetry->heartbeat(send, visible, locale, clock.now());
    // Sent within this task: at most one heartbeat is in flight, bounded by the send limit.
    if (event) co_await telemetry->post(std::move(*event));
  }
}

}  // namespace

void read_screen_size(platform::App& app, Telemetry& telemetry) {
  if (std::optional<platform::Monitor> monitor = app.primary_monitor()) {
    if (auto size = logical_size(*monitor)) telemetry.set_screen_size(size->first, size->second);
  }
}

runtime::TaskHandle spawn_heartbeat(const boost::asio::any_io_executor& executor, platform::AppHandle app,
                                    state::SharedState state, SharedTelemetry telemetry) {
  if (!telemetry) return {};
  // Has to come before the spawn, which moves both pointers away.
  read_screen_size(*app, *telemetry);
  return runtime::spawn(executor, heartbeat_task(std::move(app), std::move(state), std::move(telemetry)));
}

boost::asio::awaitable<void> report_view(state::SharedState state, SharedTelemetry telemetry, std::string path,
                                         std::uint32_t width, std::uint32_t height) {
  const std::optional<Screen> screen = screen_for_path(path);
  if (!screen) co_return;
  // Stored before the view is made, so that the view's own event already carries the reported
  // size.
  telemetry->set_screen_size(width, height);
  const config::Settings& settings = state->settings.live();
  const bool send = settings.usage_data_enabled;
  const std::string locale = settings.locale;
  std::optional<std::string> event = telemetry->view(*screen, send, locale);
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  Telemetry::dispatch(executor, std::move(telemetry), std::move(event));
}

void report_tray_menu(const boost::asio::any_io_executor& executor, const state::SharedState& state,
                      const SharedTelemetry& telemetry) {
  if (!telemetry) return;
  const config::Settings& settings = state->settings.live();
  const bool send = settings.usage_data_enabled;
  const std::string locale = settings.locale;
  // `view` runs even with sending off, so the tray menu becomes the current screen and later
  // heartbeats name it until another screen is viewed.
  Telemetry::dispatch(executor, telemetry, telemetry->view(kTrayMenuScreen, send, locale));
}

}  // namespace lumivane::shell::telemetry

/*
 * Plays the application without a display: windows, status icons, dock and badge are plain records
 * that the methods change and return. Those records, the job queue and the end of the loop are
 * shared under mutex_, and many operations also append to calls_, which callers can read back.
 * Work that belongs on the loop's thread (page loads, closes, exit requests, simulated events)
 * goes through post and is run in order by run or run_pending. Handlers are called with the mutex
 * released, so they can use the application themselves. Once end_loop has stored a result, post
 * refuses further jobs.
 */
#include "platform/headless.hpp"

#include <cstdio>

#include "support/log.hpp"

namespace lumivane::platform {

namespace {

constexpr std::string_view kLog = "lumivane::platform";

// %g drops trailing zeros and keeps six significant digits: 800 and 600.5 give 800x600.5.
std::string size_text(double w, double h) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%gx%g", w, h);
  return buf;
}

support::Result<void> no_window(std::string_view label) {
  return support::fail("window not found: " + std::string(label));
}

}  // namespace

HeadlessApp::HeadlessApp(HeadlessOptions options) : options_(std::move(options)) {}

HeadlessApp::~HeadlessApp() = default;

// ---- plumbing ----------------------------------------------------------------------------

bool HeadlessApp::post(std::function<void()> job) {
  {
    // The check and the push share one lock, so no job can enter the queue after end_loop has
    // cleared it.
    std::lock_guard lk(mutex_);
    if (end_) return false;
    queue_.push_back(std::move(job));
  }
  // run and wait_for_end wait on the same condition variable; waking one waiter might wake the
  // wrong one.
  cv_.notify_all();
  return true;
}

void HeadlessApp::record(std::string op, std::string_view label, std::string detail) {
  // Called with mutex_ held.
  calls_.push_back(Call{std::move(op), std::string(label), std::move(detail)});
}

// Copies the handler under the lock and calls it outside, so it may call methods that lock. The
// event goes by reference: handle_close reads prevent_close from it afterwards.
void HeadlessApp::dispatch_window_event(std::string_view label, WindowEvent& event) {
  std::function<void(std::string_view, WindowEvent&)> handler;
  {
    std::lock_guard lk(mutex_);
    handler = handlers_.window_event;
  }
  if (handler) handler(label, event);
}

// Stands in for a page engine by calling the window's hook with Started and then Finished. A
// window closed before this job ran, or made without a hook, gets neither.
void HeadlessApp::load_page(const std::string& label) {
  PageLoadHook hook;
  {
    std::lock_guard lk(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    hook = it->second.hook;
  }
  if (!hook) return;
  hook(*this, label, PageLoad::Started);
  // The window may have gone in between; a real page would not report a finished load then.
  {
    std::lock_guard lk(mutex_);
    if (!windows_.contains(label)) return;
  }
  hook(*this, label, PageLoad::Finished);
}

// Runs as a loop job posted by close_window. Two closes of one window queue two jobs; if the first
// goes through, the second finds the label gone and returns, so there is one Destroyed event.
void HeadlessApp::handle_close(const std::string& label) {
  {
    std::lock_guard lk(mutex_);
    if (!windows_.contains(label)) return;
  }
  WindowEvent request{WindowEvent::Kind::CloseRequested, false};
  dispatch_window_event(label, request);
  if (request.prevent_close) return;
  bool last = false;
  {
    std::lock_guard lk(mutex_);
    // The request handler ran without the lock, so the window is looked up again. Whether it was
    // the last is settled in the same section as the removal.
    if (windows_.erase(label) == 0) return;
    record("destroy", label, "");
    last = windows_.empty();
  }
  WindowEvent destroyed{WindowEvent::Kind::Destroyed, false};
  dispatch_window_event(label, destroyed);
  // Like a windowing toolkit, the loop asks to end once the last window is gone.
  if (last) handle_exit_request(std::nullopt, false);
}

// Asks run_event first, which can refuse by setting prevent_exit; this holds for explicit exits
// and restarts as much as for the last window closing. That last case has no code, and value_or
// turns it into 0.
void HeadlessApp::handle_exit_request(std::optional<int> code, bool restart) {
  RunEvent event{RunEvent::Kind::ExitRequested, code, false};
  std::function<void(RunEvent&)> handler;
  {
    std::lock_guard lk(mutex_);
    handler = handlers_.run_event;
  }
  if (handler) handler(event);
  if (event.prevent_exit) {
    support::log_debug(kLog, "exit request refused", {{"code", code ? std::to_string(*code) : "none"}});
    return;
  }
  end_loop(LoopEnd{code.value_or(0), restart, {}});
}

// The first end wins: after an end with code 3, a later one with code 0 changes nothing. Jobs
// still queued are dropped without running.
void HeadlessApp::end_loop(LoopEnd end) {
  {
    std::lock_guard lk(mutex_);
    if (end_) return;
    end_ = std::move(end);
    queue_.clear();
  }
  cv_.notify_all();
}

// ---- windows -----------------------------------------------------------------------------

support::Result<void> HeadlessApp::create_window(WindowConfig config, PageLoadHook on_page_load) {
  const std::string label = config.label;
  // With refuse_scheme set to app, app:index is refused while apple:index is not, because the
  // colon is part of the match. A refusal leaves no trace in calls_.
  if (!options_.refuse_scheme.empty() && config.url.starts_with(options_.refuse_scheme + ":")) {
    return support::fail("no page engine for embedded pages without a display (headless)");
  }
  {
    std::lock_guard lk(mutex_);
    if (end_) return support::fail("the event loop has ended");
    if (windows_.contains(label)) return support::fail("a window labelled " + label + " exists already");
    Entry entry;
    entry.window.config = config;
    entry.window.url = config.url;
    entry.window.visible = config.visible;
    entry.window.width = config.width;
    entry.window.height = config.height;
    entry.hook = std::move(on_page_load);
    windows_.emplace(label, std::move(entry));
    record("create", label, config.url);
  }
  support::log_debug(kLog, "headless: window built", {{"label", label}, {"url", config.url}});
  // The load is a job of its own, so the hook does not run inside create_window; before run starts
  // it waits in the queue.
  post([this, label] { load_page(label); });
  return support::Result<void>{};
}

bool HeadlessApp::has_window(std::string_view label) {
  std::lock_guard lk(mutex_);
  return windows_.find(label) != windows_.end();
}

// Also undoes minimising, but leaves focus alone. The call is recorded each time, the log line
// written just when the window was hidden before.
support::Result<void> HeadlessApp::show_window(std::string_view label) {
  std::string url;
  bool was_visible = false;
  {
    std::lock_guard lk(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return no_window(label);
    was_visible = it->second.window.visible;
    it->second.window.visible = true;
    it->second.window.minimized = false;
    url = it->second.window.url;
    record("show", label, url);
  }
  if (!was_visible) {
    support::log_info(kLog, "headless: window shown (nothing on screen)", {{"label", label}, {"url", url}});
  }
  return support::Result<void>{};
}

support::Result<void> HeadlessApp::hide_window(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.window.visible = false;
  it->second.window.focused = false;
  record("hide", label, "");
  return support::Result<void>{};
}

support::Result<void> HeadlessApp::focus_window(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  // At most one window holds the focus after this call. No Focused event is posted; set_focus is
  // the one that does that.
  for (auto& [name, entry] : windows_) entry.window.focused = false;
  it->second.window.focused = true;
  record("focus", label, "");
  return support::Result<void>{};
}

support::Result<void> HeadlessApp::maximize_window(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.window.maximized = true;
  record("maximize", label, "");
  return support::Result<void>{};
}

support::Result<void> HeadlessApp::set_window_size(std::string_view label, double width, double height) {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.window.width = width;
  it->second.window.height = height;
  record("size", label, size_text(width, height));
  return support::Result<void>{};
}

support::Result<void> HeadlessApp::set_window_position(std::string_view label, double x, double y) {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.window.x = x;
  it->second.window.y = y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g,%g", x, y);
  record("position", label, buf);
  return support::Result<void>{};
}

support::Result<void> HeadlessApp::navigate_window(std::string_view label, std::string url) {
  {
    std::lock_guard lk(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return no_window(label);
    // The new URL is visible at once, the load comes later; two quick navigations cause two loads,
    // both with the second URL in place.
    it->second.window.url = url;
    record("navigate", label, url);
  }
  post([this, name = std::string(label)] { load_page(name); });
  return support::Result<void>{};
}

// Success means the request was queued; the CloseRequested handler can still keep the window.
// calls_ gets close now and destroy once handle_close removes the window.
support::Result<void> HeadlessApp::close_window(std::string_view label) {
  {
    std::lock_guard lk(mutex_);
    if (windows_.find(label) == windows_.end()) return no_window(label);
    record("close", label, "");
  }
  if (!post([this, name = std::string(label)] { handle_close(name); })) {
    return support::fail("the event loop has ended");
  }
  return support::Result<void>{};
}

std::optional<bool> HeadlessApp::window_visible(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.window.visible;
}

std::optional<WindowGeometry> HeadlessApp::window_geometry(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  const Window& w = it->second.window;
  return WindowGeometry{w.width, w.height, w.maximized};
}

std::optional<bool> HeadlessApp::window_minimized(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.window.minimized;
}

std::optional<bool> HeadlessApp::window_focused(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.window.focused;
}

support::Result<void> HeadlessApp::set_corner_radius(std::string_view label, double radius) {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.window.corner_radius = radius;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", radius);
  record("corner_radius", label, buf);
  return support::Result<void>{};
}

// ---- displays, TLS ------------------------------------------------------------------------

std::optional<std::vector<Monitor>> HeadlessApp::monitors() {
  std::lock_guard lk(mutex_);
  return monitors_;
}

std::optional<Monitor> HeadlessApp::primary_monitor() {
  std::lock_guard lk(mutex_);
  // No answer comes both when the monitors are unknown and when none is marked primary.
  if (!monitors_) return std::nullopt;
  for (const Monitor& m : *monitors_) {
    if (m.primary) return m;
  }
  return std::nullopt;
}

std::optional<Point> HeadlessApp::cursor_position() {
  std::lock_guard lk(mutex_);
  return cursor_;
}

void HeadlessApp::set_monitors(std::optional<std::vector<Monitor>> monitors) {
  std::lock_guard lk(mutex_);
  monitors_ = std::move(monitors);
}

void HeadlessApp::set_cursor(std::optional<Point> cursor) {
  std::lock_guard lk(mutex_);
  cursor_ = cursor;
}

// Looks for the PEM header and records the hosts; the certificate itself is neither parsed nor
// kept. Hosts a and b are recorded as a,b.
support::Result<void> HeadlessApp::trust_certificate(std::string pem, std::vector<std::string> hosts) {
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return support::fail("not a PEM certificate");
  }
  std::string joined;
  for (const std::string& h : hosts) joined += (joined.empty() ? "" : ",") + h;
  std::lock_guard lk(mutex_);
  record("trust", "", std::move(joined));
  return support::Result<void>{};
}

// ---- events, dock, opener, process ---------------------------------------------------------

// ---- status icons --------------------------------------------------------------------------

support::Result<void> HeadlessApp::create_tray(TrayConfig config) {
  if (auto ok = check_tray_config(config); !ok) return ok;
  TrayHostHandler on_host = config.on_host;
  {
    std::lock_guard lk(mutex_);
    if (end_) return support::fail("the event loop has ended");
    if (trays_.contains(config.id)) return support::fail("a status icon with id " + config.id + " exists already");
    // Must come before the emplace, which moves the tooltip out of config.
    record("tray", config.id, config.tooltip);
    trays_.emplace(config.id, Tray{std::move(config.title), std::move(config.tooltip), std::move(config.icon),
                                   std::move(config.on_event), config.on_host});
  }
  // No tray can show the icon here, so the handler is told false, once, from the loop and not from
  // within create_tray.
  if (on_host) post([this, on_host] { on_host(*this, false); });
  return support::Result<void>{};
}

bool HeadlessApp::has_tray(std::string_view id) {
  std::lock_guard lk(mutex_);
  return trays_.find(id) != trays_.end();
}

support::Result<void> HeadlessApp::set_tray_icon(std::string_view id, TrayImage image) {
  if (auto ok = check_tray_image(image); !ok) return ok;
  std::lock_guard lk(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return support::fail("status icon not found: " + std::string(id));
  record("tray_icon", id, size_text(image.width, image.height));
  it->second.icon = std::move(image);
  return support::Result<void>{};
}

support::Result<void> HeadlessApp::set_tray_tooltip(std::string_view id, std::string text) {
  std::lock_guard lk(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return support::fail("status icon not found: " + std::string(id));
  record("tray_tooltip", id, text);
  it->second.tooltip = std::move(text);
  return support::Result<void>{};
}

// Simulates a user event on the icon: the handler runs later, as a loop job, with its own copy of
// the event. An icon without a handler still counts as success, even after the loop has ended.
support::Result<void> HeadlessApp::tray_event(std::string_view id, TrayEvent event) {
  TrayEventHandler handler;
  {
    std::lock_guard lk(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return support::fail("status icon not found: " + std::string(id));
    handler = it->second.on_event;
  }
  if (handler && !post([this, handler, event] { handler(*this, event); })) {
    return support::fail("the event loop has ended");
  }
  return support::Result<void>{};
}

std::optional<HeadlessApp::Tray> HeadlessApp::tray(std::string_view id) const {
  std::lock_guard lk(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

support::Result<void> HeadlessApp::emit(std::string_view name, std::string payload_json) {
  support::log_debug(kLog, "headless: event to pages", {{"event", name}, {"payload", payload_json}});
  std::lock_guard lk(mutex_);
  // No page receives the event; it is kept here and in calls_. The payload is copied first because
  // the next line moves it.
  events_.push_back(Event{std::string(name), payload_json});
  record("emit", name, std::move(payload_json));
  return support::Result<void>{};
}

support::Result<void> HeadlessApp::set_dock_visible(bool visible) {
  std::lock_guard lk(mutex_);
  dock_visible_ = visible;
  record("dock", "", visible ? "visible" : "hidden");
  return support::Result<void>{};
}

support::Result<void> HeadlessApp::set_badge_label(std::optional<std::string> label) {
  std::lock_guard lk(mutex_);
  badge_ = label;
  record("badge", "", label.value_or(""));
  return support::Result<void>{};
}

support::Result<void> HeadlessApp::open_url(std::string url) {
  // Refused addresses are not recorded, so opened_urls lists just those that passed openable_url.
  if (!openable_url(url)) return support::fail("not opening this kind of address");
  support::log_info(kLog, "headless: not opening the browser (no display)", {{"url", url}});
  std::lock_guard lk(mutex_);
  record("open_url", "", std::move(url));
  return support::Result<void>{};
}

// The call is recorded at once, but the exit itself is a loop job that run_event may refuse. After
// the loop has ended the post fails and nothing more happens.
void HeadlessApp::request_exit(int code) {
  {
    std::lock_guard lk(mutex_);
    record("exit", "", std::to_string(code));
  }
  post([this, code] { handle_exit_request(code, false); });
}

void HeadlessApp::request_restart() {
  {
    std::lock_guard lk(mutex_);
    record("restart", "", "");
  }
  post([this] { handle_exit_request(0, true); });
}

support::Result<void> HeadlessApp::run_on_main_thread(std::function<void()> job) {
  if (!post(std::move(job))) return support::fail("the event loop has ended");
  return support::Result<void>{};
}

// A default thread id equals that of no running thread, so this is false whenever neither run nor
// run_pending is at work.
bool HeadlessApp::on_main_thread() const {
  std::lock_guard lk(mutex_);
  return main_thread_ == std::this_thread::get_id();
}

// ---- the loop ------------------------------------------------------------------------------

void HeadlessApp::install(Handlers handlers) {
  std::lock_guard lk(mutex_);
  handlers_ = std::move(handlers);
}

// Runs setup, sends Ready, then works through jobs until end_ is set, sends Exit and returns the
// stored end. A second call fails with code 1 and leaves the first run's result alone.
LoopEnd HeadlessApp::run(Handlers handlers) {
  {
    std::lock_guard lk(mutex_);
    if (ran_ || running_) return LoopEnd{1, false, "the event loop can run only once"};
    ran_ = true;
    running_ = true;
    main_thread_ = std::this_thread::get_id();
    handlers_ = std::move(handlers);
  }
  std::function<support::Result<void>()> setup;
  std::function<void(RunEvent&)> on_run;
  {
    std::lock_guard lk(mutex_);
    setup = handlers_.setup;
    on_run = handlers_.run_event;
  }
  if (setup) {
    support::Result<void> r = setup();
    // Failure skips Ready and the job loop, but Exit is still sent.
    if (!r) end_loop(LoopEnd{1, false, r.error()});
  }
  if (on_run && !loop_end()) {
    RunEvent ready{RunEvent::Kind::Ready, std::nullopt};
    on_run(ready);
  }
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mutex_);
      cv_.wait(lk, [&] { return end_.has_value() || !queue_.empty(); });
      if (end_) break;
      // Taken off the queue under the lock and run without it, so a job can post more jobs.
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
  LoopEnd end = *loop_end();
  if (on_run) {
    RunEvent exit{RunEvent::Kind::Exit, end.code, false};
    on_run(exit);
  }
  {
    std::lock_guard lk(mutex_);
    // Cleared after the Exit handler has returned, as wait_for_end takes it as the sign that the
    // run is over.
    running_ = false;
    main_thread_ = {};
    // The handlers usually hold the application itself; let go of them with the loop.
    handlers_ = {};
  }
  // end_loop's wake-up came while running_ was still true, so wait_for_end needs this second one.
  cv_.notify_all();
  return end;
}

// Drains the queue on the calling thread without blocking, as an alternative to run, and returns
// how many jobs ran. Jobs queued by jobs count too: a page load whose hook posts one more gives 2.
// During run it does nothing and returns 0.
std::size_t HeadlessApp::run_pending() {
  {
    std::lock_guard lk(mutex_);
    if (running_) return 0;
    main_thread_ = std::this_thread::get_id();
  }
  std::size_t done = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lk(mutex_);
      if (end_ || queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
    ++done;
  }
  {
    std::lock_guard lk(mutex_);
    main_thread_ = {};
  }
  return done;
}

// ---- simulated user actions ----------------------------------------------------------------

support::Result<void> HeadlessApp::set_focus(std::string_view label, bool focused) {
  {
    std::lock_guard lk(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return no_window(label);
    // Touches this window alone, unlike focus_window, and is not recorded in calls_.
    it->second.window.focused = focused;
  }
  post([this, name = std::string(label), focused] {
    WindowEvent event{focused ? WindowEvent::Kind::Focused : WindowEvent::Kind::Blurred, false};
    dispatch_window_event(name, event);
  });
  return support::Result<void>{};
}

// Changes the flag without an event or a record; show_window clears it again.
support::Result<void> HeadlessApp::set_minimized(std::string_view label, bool minimized) {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.window.minimized = minimized;
  return support::Result<void>{};
}

support::Result<void> HeadlessApp::reload_page(std::string_view label) {
  if (!has_window(label)) return no_window(label);
  post([this, name = std::string(label)] { load_page(name); });
  return support::Result<void>{};
}

// ---- records -------------------------------------------------------------------------------

std::vector<HeadlessApp::Call> HeadlessApp::calls() const {
  std::lock_guard lk(mutex_);
  return calls_;
}

std::vector<HeadlessApp::Call> HeadlessApp::calls(std::string_view op) const {
  std::lock_guard lk(mutex_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

std::vector<HeadlessApp::Event> HeadlessApp::events() const {
  std::lock_guard lk(mutex_);
  return events_;
}

// Derived from calls_, so the list is in the order of opening and relies on the name open_url uses
// there.
std::vector<std::string> HeadlessApp::opened_urls() const {
  std::lock_guard lk(mutex_);
  std::vector<std::string> out;
  for (const Call& c : calls_) {
    if (c.op == "open_url") out.push_back(c.detail);
  }
  return out;
}

std::optional<HeadlessApp::Window> HeadlessApp::window(std::string_view label) const {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.window;
}

std::vector<std::string> HeadlessApp::window_labels() const {
  std::lock_guard lk(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, entry] : windows_) out.push_back(label);
  return out;
}

std::optional<bool> HeadlessApp::dock_visible() const {
  std::lock_guard lk(mutex_);
  return dock_visible_;
}

std::optional<std::string> HeadlessApp::badge_label() const {
  std::lock_guard lk(mutex_);
  return badge_;
}

std::optional<LoopEnd> HeadlessApp::loop_end() const {
  std::lock_guard lk(mutex_);
  return end_;
}

// False on timeout. True needs both an end and a finished run, so the Exit handler is done by
// then. If a job under run_pending ended the loop, running_ is false and it returns at once.
bool HeadlessApp::wait_for_end(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mutex_);
  return cv_.wait_for(lk, timeout, [&] { return end_.has_value() && !running_; });
}

}  // namespace lumivane::platform

#pragma once
// The platform without a display: the same event loop, windows that exist only as records,
// pages that "load" the moment their window is built. Everything the shell asks of it is
// recorded (tests read the records) and what a window would show is logged at INFO.
//
// There is no tray host: a status icon is reported unhosted right after it is built.
//
// Tests drive it either by running the loop on a thread of their own (`run`, ended by
// `request_exit`) or, without a loop, by `install` and `run_pending`, which carries out the
// queued main-thread work on the calling thread. User actions are simulated with
// `close_window` (the close button), `set_focus` and `reload_page`.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace lumivane::platform {

struct HeadlessOptions {
  // Windows whose address uses this scheme (the shell's embedded pages) cannot be built:
  // there is no page engine to run them. Empty: every window can be built.
  std::string refuse_scheme;
};

class HeadlessApp final : public App {
 public:
  // One recorded call: `op` is "create", "show", "hide", "focus", "maximize", "size",
  // "position", "navigate", "close", "destroy", "corner_radius", "emit", "dock", "badge",
  // "open_url", "trust", "exit", "restart", "tray", "tray_icon", "tray_tooltip"; `label` the
  // window's (the event's name for "emit", the icon's id for the tray calls, else empty);
  // `detail` the argument (url, "WxH", "X,Y", payload, "visible"/"hidden", the trusted hosts
  // joined by ",", exit code, the tooltip, "WxH" of an icon image).
  struct Call {
    std::string op;
    std::string label;
    std::string detail;
  };
  struct Event {
    std::string name;
    std::string payload;
  };
  struct Window {
    WindowConfig config;
    std::string url;  // the page shown now
    bool visible = false;
    bool focused = false;
    bool maximized = false;
    bool minimized = false;
    double width = 0;
    double height = 0;
    double corner_radius = 0;
    double x = 0;
    double y = 0;
  };

  // A status icon as the shell left it.
  struct Tray {
    std::string title;
    std::string tooltip;
    TrayImage icon;  // as the shell handed it over (host_image gives what a host would draw)
    TrayEventHandler on_event;
    TrayHostHandler on_host;
  };

  explicit HeadlessApp(HeadlessOptions options = {});
  ~HeadlessApp() override;

  std::string_view name() const override { return "headless"; }

  support::Result<void> create_window(WindowConfig config, PageLoadHook on_page_load) override;
  bool has_window(std::string_view label) override;
  support::Result<void> show_window(std::string_view label) override;
  support::Result<void> hide_window(std::string_view label) override;
  support::Result<void> focus_window(std::string_view label) override;
  support::Result<void> maximize_window(std::string_view label) override;
  support::Result<void> set_window_size(std::string_view label, double width, double height) override;
  support::Result<void> set_window_position(std::string_view label, double x, double y) override;
  support::Result<void> navigate_window(std::string_view label, std::string url) override;
  support::Result<void> close_window(std::string_view label) override;
  std::optional<bool> window_visible(std::string_view label) override;
  std::optional<WindowGeometry> window_geometry(std::string_view label) override;
  std::optional<bool> window_minimized(std::string_view label) override;
  std::optional<bool> window_focused(std::string_view label) override;
  support::Result<void> set_corner_radius(std::string_view label, double radius) override;

  std::optional<std::vector<Monitor>> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  std::optional<Point> cursor_position() override;
  support::Result<void> trust_certificate(std::string pem, std::vector<std::string> hosts) override;

  support::Result<void> create_tray(TrayConfig config) override;
  bool has_tray(std::string_view id) override;
  support::Result<void> set_tray_icon(std::string_view id, TrayImage image) override;
  support::Result<void> set_tray_tooltip(std::string_view id, std::string text) override;

  support::Result<void> emit(std::string_view name, std::string payload_json) override;
  support::Result<void> set_dock_visible(bool visible) override;
  support::Result<void> set_badge_label(std::optional<std::string> label) override;
  support::Result<void> open_url(std::string url) override;
  void request_exit(int code) override;
  void request_restart() override;
  support::Result<void> run_on_main_thread(std::function<void()> job) override;
  bool on_main_thread() const override;
  LoopEnd run(Handlers handlers) override;

  // ---- driving it without a loop (tests) ------------------------------------------------
  // Sets the handlers that `run_pending` dispatches to (run() sets its own and drops them
  // when it returns). Handlers that hold the application keep it alive: install({}) lets go.
  void install(Handlers handlers);
  // Carries out the queued main-thread work on the calling thread, including work queued
  // meanwhile, until the queue is empty or the loop has ended. Returns the jobs run. Not
  // while run() is active.
  std::size_t run_pending();

  // ---- simulated displays ------------------------------------------------------------------
  // What monitors(), primary_monitor() and cursor_position() answer; none (the start) makes
  // them fail, as without a display.
  void set_monitors(std::optional<std::vector<Monitor>> monitors);
  void set_cursor(std::optional<Point> cursor);

  // ---- simulated user actions -------------------------------------------------------------
  // The user minimises the window or brings it back (showing it also brings it back).
  support::Result<void> set_minimized(std::string_view label, bool minimized);
  // The window gains or loses the focus: Focused or Blurred reaches the window-event handler.
  support::Result<void> set_focus(std::string_view label, bool focused);
  // The page loads again (Started, then Finished to the window's hook).
  support::Result<void> reload_page(std::string_view label);
  // Something happens on the status icon `id`: the event reaches its handler on the main thread.
  support::Result<void> tray_event(std::string_view id, TrayEvent event);

  // ---- records -------------------------------------------------------------------------
  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view op) const;
  std::vector<Event> events() const;
  std::vector<std::string> opened_urls() const;
  std::optional<Window> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  std::optional<Tray> tray(std::string_view id) const;
  // None until the shell has set it.
  std::optional<bool> dock_visible() const;
  std::optional<std::string> badge_label() const;
  // Whether the loop has ended, and how.
  std::optional<LoopEnd> loop_end() const;
  // Blocks until the loop has ended or `timeout` has passed; true when it ended.
  bool wait_for_end(std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    Window window;
    PageLoadHook hook;
  };

  bool post(std::function<void()> job);
  void record(std::string op, std::string_view label, std::string detail);
  void dispatch_window_event(std::string_view label, WindowEvent& event);
  void load_page(const std::string& label);
  void handle_close(const std::string& label);
  void handle_exit_request(std::optional<int> code, bool restart);
  void end_loop(LoopEnd end);

  HeadlessOptions options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, Entry, std::less<>> windows_;
  std::map<std::string, Tray, std::less<>> trays_;
  std::deque<std::function<void()>> queue_;
  Handlers handlers_;
  std::vector<Call> calls_;
  std::vector<Event> events_;
  std::optional<std::vector<Monitor>> monitors_;
  std::optional<Point> cursor_;
  std::optional<bool> dock_visible_;
  std::optional<std::string> badge_;
  std::thread::id main_thread_;
  bool running_ = false;
  bool ran_ = false;
  std::optional<LoopEnd> end_;
};

}  // namespace lumivane::platform

// The GTK implementation of the platform, built as a module of its own (see gtk_module.hpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/bridge_script.hpp"
#include "platform/gtk_module.hpp"
#include "platform/gtk_tray.hpp"
#include "platform/window_size.hpp"

namespace lumivane::platform {

namespace {

// The longest a thread other than the main one blocks in `query`. After that the caller gets
// nullopt, the same answer as for an unknown display.
constexpr auto kQueryTimeout = std::chrono::seconds(2);

// The application's logger, handed over when the module makes its app.
std::function<void(support::LogLevel, std::string_view, support::LogFields)> module_log;

// The three log helpers drop their message while `module_log` is empty; lumivane_gtk_make_app sets
// it before it builds the app.
void log_warn(std::string_view message, support::LogFields fields = {}) {
  if (module_log) module_log(support::LogLevel::Warn, message, fields);
}
void log_info(std::string_view message, support::LogFields fields = {}) {
  if (module_log) module_log(support::LogLevel::Info, message, fields);
}
void log_debug(std::string_view message, support::LogFields fields = {}) {
  if (module_log) module_log(support::LogLevel::Debug, message, fields);
}

support::Result<void> no_window(std::string_view label) {
  return support::fail("window not found: " + std::string(label));
}

// A JavaScript string literal holding `text`.
std::string js_string(std::string_view text) {
  // Works byte by byte, so multi-byte UTF-8 passes through unchanged. The result also goes into
  // the JSON envelope of a bridge error, so every escape used here must be valid in JSON as well
  // as in JavaScript.
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      // Reads back as the same character, but a "</script>" in the text no longer appears
      // literally in the script source.
      case '<':
        out += "\\u003c";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
          // U+2028 and U+2029 end a line in older JavaScript.
          out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          // Skips the two continuation bytes; the loop's own step passes the first. The length
          // test in the condition keeps a text cut off after 0xe2 from being read past its end.
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

// A window's outline with corners of `radius`, one rectangle per run of rows with the same
// inset. A pixel belongs to the shape when its centre lies inside the rounded rectangle.
cairo_region_t* rounded_region(int width, int height, double radius) {
  // Corners may not overlap: a 100 by 40 window with radius 30 is drawn with radius 20.
  radius = std::min({radius, width / 2.0, height / 2.0});
  cairo_region_t* region = cairo_region_create();
  // Number of pixels cut from each end of row `y`. `dy` is the vertical distance from the row's
  // centre to the centre of the corner circle, and stays 0 for the straight rows between the
  // corners.
  auto inset_of = [&](int y) {
    double dy = 0;
    if (y < radius) {
      dy = radius - (y + 0.5);
    } else if (y >= height - radius) {
      dy = (y + 0.5) - (height - radius);
    }
    if (dy <= 0) return 0;
    const double half = std::sqrt(std::max(0.0, radius * radius - dy * dy));
    // Pixel x is inside when x + 0.5 >= radius - half, so the first one inside is this ceiling.
    // Radius 8, row 0: dy is 7.5, half is about 2.78, and 8 - 2.78 - 0.5 = 4.72 gives an inset of
    // 5.
    return static_cast<int>(std::ceil(radius - half - 0.5));
  };
  int start = 0;
  // Joins neighbouring rows of equal inset to keep the region small. With radius 8 and height 100,
  // rows 5 to 94 all have inset 0 and become one rectangle of 90 rows.
  while (start < height) {
    const int inset = inset_of(start);
    int end = start + 1;
    while (end < height && inset_of(end) == inset) ++end;
    if (width - 2 * inset > 0) {
      const cairo_rectangle_int_t rect{inset, start, width - 2 * inset, end - start};
      cairo_region_union_rectangle(region, &rect);
    }
    start = end;
  }
  return region;
}

// Gives back one reference, so a GObjectPtr must be handed a reference that it owns.
template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

class GtkApp;

// A built window; lives on the main thread only.
struct NativeWindow {
  // Not owned. Signal handlers receive the NativeWindow as their data and reach the app through
  // this pointer.
  GtkApp* app = nullptr;
  std::string label;
  // Held with an extra reference taken in build_window and dropped in destroy_window.
  GtkWindow* window = nullptr;
  // Owned by the window it was added to, so it must not be used after that window is destroyed.
  WebKitWebView* view = nullptr;
  // Carries the reference from its creation, which destroy_window releases.
  WebKitUserContentManager* content = nullptr;
  PageLoadHook hook;
  // The next navigation is a load the shell asked for (the window's page, navigate_window):
  // it goes ahead without asking the navigation handler.
  bool own_load = false;
  // Read by toggle_maximize and, once the window has a GdkWindow, by on_realize.
  bool maximizable = true;
  double corner_radius = 0;
  // The size the current shape was made for, so that apply_shape can skip work: -1 means nothing
  // set yet or a new radius, 0 means the shape was cleared.
  int shaped_width = -1;
  int shaped_height = -1;
};

// A page's call waiting for its answer.
struct PendingReply {
  // Both pointers hold references taken in page_called; `release` drops the pair.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
};

// What other threads may read about a window.
struct WindowRecord {
  // What show and hide last asked for. It is written before GTK acts, so it can be ahead of what
  // is on the screen.
  bool visible = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  // Logical pixels: first the requested size, then the size limited to the work area, then what
  // GTK reports on each allocation.
  double width = 0;
  double height = 0;
  double scale = 1;
};

// Methods called from other threads read or change the records under `mutex_` and hand GTK work to
// the main thread through `post`, `on_window` or `query`. The main thread alone touches the native
// windows, tray icons and web context. A success result from a queued operation therefore means
// that it was accepted, not that it has been carried out. Handlers are copied out under the lock
// and called without it, because they may call back into the app.
class GtkApp final : public App {
 public:
  explicit GtkApp(const GtkModuleArgs& args)
      : options_(args.options),
        product_name_(args.product_name),
        icon_width_(args.icon_width),
        icon_height_(args.icon_height),
        icon_rgba_(args.icon_rgba) {}

  ~GtkApp() override {
    // Waits for an answer that is just using the app through the anchor. Answers that come later
    // find a null pointer and do nothing.
    std::lock_guard lk(anchor_->mutex);
    anchor_->app = nullptr;
  }

  std::string_view name() const override { return "gtk"; }

  // ---- windows ---------------------------------------------------------------------------

  support::Result<void> create_window(WindowConfig config, PageLoadHook on_page_load) override {
    // Checked before the label is taken, so a refused address leaves no record behind.
    if (support::Result<void> valid = check_page_url(config); !valid) return valid;
    const std::string label = config.label;
    {
      // The record goes in before the window exists. That way has_window sees the label at once
      // and a second create_window with it fails, although the build is still queued.
      std::lock_guard lk(mutex_);
      if (end_) return support::fail("the event loop has ended");
      if (records_.contains(label)) {
        log_warn("window label already taken", {{"label", label}});
        return support::fail("a window labelled " + label + " exists already");
      }
      // Computed without the work area, because that needs GDK and this may be another thread.
      // build_window works the size out again with the limit and corrects the record.
      const PixelSize size = window_size(config.width, config.height, kFallbackSize);
      WindowRecord record;
      record.visible = config.visible;
      record.width = size.width;
      record.height = size.height;
      records_.emplace(label, record);
    }
    if (!post([this, config = std::move(config), hook = std::move(on_page_load)]() mutable {
          build_window(std::move(config), std::move(hook));
        })) {
      // The loop ended after the lock above was released, so the build will not run and the label
      // is given back.
      std::lock_guard lk(mutex_);
      records_.erase(label);
      return support::fail("the event loop has ended");
    }
    return support::Result<void>{};
  }

  bool has_window(std::string_view label) override {
    std::lock_guard lk(mutex_);
    return records_.find(label) != records_.end();
  }

  support::Result<void> show_window(std::string_view label) override {
    // The record changes first: if the window is still waiting to be built, build_window reads
    // this flag to decide whether to show it.
    if (!update_record(label, [](WindowRecord& r) { r.visible = true; })) return no_window(label);
    return on_window(label, [](NativeWindow& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
  }

  support::Result<void> hide_window(std::string_view label) override {
    if (!update_record(label, [](WindowRecord& r) { r.visible = false; })) return no_window(label);
    return on_window(label, [](NativeWindow& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
  }

  support::Result<void> focus_window(std::string_view label) override {
    if (!has_window(label)) return no_window(label);
    return on_window(label, [](NativeWindow& w) {
      // Presenting a hidden window would show it; focus only what is shown.
      if (gtk_widget_get_visible(GTK_WIDGET(w.window))) gtk_window_present(w.window);
    });
  }

  support::Result<void> maximize_window(std::string_view label) override {
    if (!has_window(label)) return no_window(label);
    return on_window(label, [](NativeWindow& w) { gtk_window_maximize(w.window); });
  }

  support::Result<void> set_window_size(std::string_view label, double width, double height) override {
    if (!has_window(label)) return no_window(label);
    // Within the work area, as when the window was built (read on the main thread).
    return on_window(label, [width, height](NativeWindow& w) {
      const PixelSize size = window_size(width, height, kFallbackSize, work_area());
      gtk_window_resize(w.window, size.width, size.height);
    });
  }

  support::Result<void> set_window_position(std::string_view label, double x, double y) override {
    const int px = window_coordinate(x);
    const int py = window_coordinate(y);
    if (!has_window(label)) return no_window(label);
    return on_window(label, [px, py](NativeWindow& w) { gtk_window_move(w.window, px, py); });
  }

  support::Result<void> navigate_window(std::string_view label, std::string url) override {
    // Carries just the address to the shared check; `html` stays unset, so the address is really
    // examined.
    WindowConfig probe;
    probe.url = url;
    if (support::Result<void> valid = check_page_url(probe); !valid) return valid;
    if (!has_window(label)) return no_window(label);
    return on_window(label, [url = std::move(url)](NativeWindow& w) {
      // Must be set before the load starts, or on_decide_policy would put the shell's own
      // navigation to the handler, which may refuse it.
      w.own_load = true;
      webkit_web_view_load_uri(w.view, url.c_str());
    });
  }

  support::Result<void> close_window(std::string_view label) override {
    if (!has_window(label)) return no_window(label);
    // Always later, never inside the caller: the close request reaches the window-event
    // handler, which may be the caller.
    if (!post([this, name = std::string(label)] { close_requested(name); })) {
      return support::fail("the event loop has ended");
    }
    return support::Result<void>{};
  }

  // This and the other state getters read the record instead of asking GTK, so any thread gets an
  // answer without waiting for the main one. Nullopt means that no window has the label.
  std::optional<bool> window_visible(std::string_view label) override {
    std::lock_guard lk(mutex_);
    auto it = records_.find(label);
    if (it == records_.end()) return std::nullopt;
    return it->second.visible;
  }

  std::optional<WindowGeometry> window_geometry(std::string_view label) override {
    std::lock_guard lk(mutex_);
    auto it = records_.find(label);
    if (it == records_.end()) return std::nullopt;
    return WindowGeometry{it->second.width, it->second.height, it->second.maximized};
  }

  std::optional<bool> window_minimized(std::string_view label) override {
    std::lock_guard lk(mutex_);
    auto it = records_.find(label);
    if (it == records_.end()) return std::nullopt;
    return it->second.minimized;
  }

  std::optional<bool> window_focused(std::string_view label) override {
    std::lock_guard lk(mutex_);
    auto it = records_.find(label);
    if (it == records_.end()) return std::nullopt;
    return it->second.focused;
  }

  support::Result<void> set_corner_radius(std::string_view label, double radius) override {
    if (!has_window(label)) return no_window(label);
    // NaN and negative values become 0, which stands for square corners.
    if (std::isnan(radius) || radius < 0) radius = 0;
    return on_window(label, [radius](NativeWindow& w) {
      w.corner_radius = radius;
      // The window's size may be unchanged while the radius is new; without this reset apply_shape
      // would take the old shape as current.
      w.shaped_width = -1;
      apply_shape(w);
    });
  }

  // ---- the page bridge's window commands -----------------------------------------------------

  std::optional<double> window_scale_factor(std::string_view label) override {
    std::lock_guard lk(mutex_);
    auto it = records_.find(label);
    if (it == records_.end()) return std::nullopt;
    return it->second.scale;
  }

  support::Result<void> start_dragging(std::string_view label) override {
    if (!has_window(label)) return no_window(label);
    return on_window(label, [](NativeWindow& w) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
      // Without a pointer device, or before the window is realized, there is nothing to drag. The
      // caller still gets success, since the operation has no result of its own.
      if (!pointer || !gdk) return;
      GdkModifierType mask{};
      gdk_device_get_state(pointer, gdk, nullptr, &mask);
      // The button was let go before the call arrived: a drag now would follow the pointer
      // until the next click.
      if (!(mask & GDK_BUTTON1_MASK)) return;
      int x = 0;
      int y = 0;
      // Asked for without a window, so the position is relative to the screen, as the drag call
      // below expects.
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
    });
  }

  support::Result<void> toggle_maximize(std::string_view label) override {
    if (!has_window(label)) return no_window(label);
    return on_window(label, [](NativeWindow& w) {
      // The page script turns a double click on a drag region into this call, so a window built as
      // not maximizable has to be checked here.
      if (!w.maximizable) return;
      if (gtk_window_is_maximized(w.window))
        gtk_window_unmaximize(w.window);
      else
        gtk_window_maximize(w.window);
    });
  }

  void evaluate_script(std::string_view label, std::string body,
                       std::function<void(support::Result<std::string>)> done) override {
    // Shared, because both the queued job and the failure path at the end need the callback.
    auto pending = std::make_shared<std::function<void(support::Result<std::string>)>>(std::move(done));
    if (!has_window(label)) {
      (*pending)(support::fail("window not found: " + std::string(label)));
      return;
    }
    support::Result<void> queued = on_window(label, [pending, body = std::move(body)](NativeWindow& w) {
      // The C callback takes a single pointer, so the shared pointer is put on the heap.
      // on_script_done takes it over and deletes it.
      auto* slot = new std::shared_ptr<std::function<void(support::Result<std::string>)>>(pending);
      webkit_web_view_call_async_javascript_function(w.view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                     nullptr, nullptr, nullptr, &GtkApp::on_script_done, slot);
    });
    // Reached with an error when the job was refused, so the script was not started and
    // on_script_done will not report as well.
    if (!queued) (*pending)(support::fail(queued.error()));
  }

  // ---- displays and pointer --------------------------------------------------------------

  std::optional<std::vector<Monitor>> monitors() override {
    // Nullopt means that the display could not be asked; it is different from an empty list.
    return query<std::vector<Monitor>>([]() -> std::optional<std::vector<Monitor>> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return std::nullopt;
      std::vector<Monitor> out;
      const int n = gdk_display_get_n_monitors(display);
      for (int i = 0; i < n; ++i) {
        if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(describe(m));
      }
      return out;
    });
  }

  std::optional<Monitor> primary_monitor() override {
    return query<Monitor>([]() -> std::optional<Monitor> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return std::nullopt;
      GdkMonitor* m = gdk_display_get_primary_monitor(display);
      // No primary monitor is reported as such. Unlike work_area, this does not fall back to the
      // first monitor.
      if (!m) return std::nullopt;
      return describe(m);
    });
  }

  std::optional<Point> cursor_position() override {
    return query<Point>([]() -> std::optional<Point> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return std::nullopt;
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return std::nullopt;
      double x = 0;
      double y = 0;
      gdk_device_get_position_double(pointer, nullptr, &x, &y);
      // GDK gives logical coordinates; they are multiplied by the scale of the monitor under the
      // pointer, as `describe` does for monitor frames. At scale 2, (100, 50) becomes (200, 100).
      GdkMonitor* m = gdk_display_get_monitor_at_point(display, static_cast<int>(x), static_cast<int>(y));
      const double scale = m ? gdk_monitor_get_scale_factor(m) : 1;
      return Point{x * scale, y * scale};
    });
  }

  // ---- TLS -------------------------------------------------------------------------------

  support::Result<void> trust_certificate(std::string pem, std::vector<std::string> hosts) override {
    GError* error = nullptr;
    // Parsed on the calling thread, so an unusable certificate is reported to the caller at once
    // rather than lost in a queued job.
    GTlsCertificate* parsed = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
    if (!parsed) {
      std::string text = error ? error->message : "not a certificate";
      g_clear_error(&error);
      return support::fail("certificate not usable: " + text);
    }
    // A std::function needs copyable captures. The shared pointer drops the GObject reference with
    // the last copy, also when the job is discarded without running.
    std::shared_ptr<GTlsCertificate> cert(parsed, [](GTlsCertificate* c) { g_object_unref(c); });
    if (!post([this, cert, hosts = std::move(hosts)] {
          // The context exists from start-up until `finish` lets it go.
          if (!context_) return;
          for (const std::string& host : hosts) {
            webkit_web_context_allow_tls_certificate_for_host(context_.get(), cert.get(), host.c_str());
          }
        })) {
      return support::fail("the event loop has ended");
    }
    return support::Result<void>{};
  }

  // ---- status icons ----------------------------------------------------------------------

  support::Result<void> create_tray(TrayConfig config) override {
    if (auto ok = check_tray_config(config); !ok) return ok;
    const std::string id = config.id;
    {
      // Reserves the id before the icon exists, as create_window does with labels, so two calls
      // with the same id cannot both succeed.
      std::lock_guard lk(mutex_);
      if (end_) return support::fail("the event loop has ended");
      if (tray_ids_.contains(id)) return support::fail("a status icon with id " + id + " exists already");
      tray_ids_.insert(id);
    }
    if (!post([this, config = std::move(config)]() mutable {
          // Copied first, because `config` is moved into the icon in the same statement that
          // inserts the key.
          const std::string key = config.id;
          trays_.emplace(key, std::make_unique<GtkTrayIcon>(*this, std::move(config), module_log));
        })) {
      std::lock_guard lk(mutex_);
      tray_ids_.erase(id);
      return support::fail("the event loop has ended");
    }
    return support::Result<void>{};
  }

  bool has_tray(std::string_view id) override {
    std::lock_guard lk(mutex_);
    return tray_ids_.find(id) != tray_ids_.end();
  }

  support::Result<void> set_tray_icon(std::string_view id, TrayImage image) override {
    // The image is checked here, on the caller's thread; only the change of the icon itself is
    // queued.
    if (auto ok = check_tray_image(image); !ok) return ok;
    return on_tray(id, [image = std::move(image)](GtkTrayIcon& t) mutable { t.set_icon(std::move(image)); });
  }

  support::Result<void> set_tray_tooltip(std::string_view id, std::string text) override {
    return on_tray(id, [text = std::move(text)](GtkTrayIcon& t) mutable { t.set_tooltip(std::move(text)); });
  }

  // ---- events to pages -------------------------------------------------------------------

  support::Result<void> emit(std::string_view event, std::string payload_json) override {
    // The payload travels as a string literal and goes through JSON.parse, so its text is not run
    // as code: {"a":1} becomes JSON.parse("{\"a\":1}"). Malformed JSON throws inside the try and
    // ends up in the page's console.
    std::string script = "try{window.dispatchEvent(new CustomEvent(" + js_string(kPageEvent) +
                         ",{detail:{event:" + js_string(event) + ",payload:JSON.parse(" + js_string(payload_json) +
                         ")}}))}catch(e){console.error(e)}";
    if (!post([this, script = std::move(script)] {
          // Reaches the windows built by the time the job runs. A window still waiting to be built
          // at that point does not get the event.
          for (auto& [label, w] : windows_) {
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
          }
        })) {
      return support::fail("the event loop has ended");
    }
    return support::Result<void>{};
  }

  // ---- dock: the Linux desktop has none ---------------------------------------------------

  support::Result<void> set_dock_visible(bool) override { return support::Result<void>{}; }
  support::Result<void> set_badge_label(std::optional<std::string>) override { return support::Result<void>{}; }

  // ---- opener ----------------------------------------------------------------------------

  support::Result<void> open_url(std::string url) override {
    if (!openable_url(url)) return support::fail("not opening this kind of address");
    if (!post([url = std::move(url)] {
          GdkDisplay* display = gdk_display_get_default();
          GdkAppLaunchContext* launch = display ? gdk_display_get_app_launch_context(display) : nullptr;
          // Keeps the address for the log message if the launch fails; on_launched takes it over
          // and deletes it.
          auto* copy = new std::string(url);
          g_app_info_launch_default_for_uri_async(url.c_str(), launch ? G_APP_LAUNCH_CONTEXT(launch) : nullptr, nullptr,
                                                  &GtkApp::on_launched, copy);
          if (launch) g_object_unref(launch);
        })) {
      return support::fail("the event loop has ended");
    }
    return support::Result<void>{};
  }

  // ---- process ---------------------------------------------------------------------------

  void request_exit(int code) override {
    // Queued, so the exit handler runs on the main thread and not inside the caller. A refused
    // post needs no handling: the loop has ended already.
    post([this, code] { exit_requested(code, false); });
  }

  void request_restart() override {
    post([this] { exit_requested(0, true); });
  }

  // ---- main thread -----------------------------------------------------------------------

  support::Result<void> run_on_main_thread(std::function<void()> job) override {
    if (!post(std::move(job))) return support::fail("the event loop has ended");
    return support::Result<void>{};
  }

  bool on_main_thread() const override {
    // `main_thread_` is set by `run` and cleared by `finish`; outside that span the answer is
    // false on every thread.
    std::lock_guard lk(mutex_);
    return main_thread_ == std::this_thread::get_id();
  }

  // ---- the loop --------------------------------------------------------------------------

  LoopEnd run(Handlers handlers) override {
    {
      std::lock_guard lk(mutex_);
      // `ran_` is not reset, so a second call fails even after the first has returned.
      if (ran_) return LoopEnd{1, false, "the event loop can run only once", false};
      ran_ = true;
      main_thread_ = std::this_thread::get_id();
      // Stored before the application runs, because start-up and activation fire inside
      // g_application_run and need the handlers.
      handlers_ = std::move(handlers);
    }
    bool unique = options_.unique;
    LoopEnd end;
    // At most two passes: one with the one-instance rule, if asked for, and one without it when
    // registration fails.
    for (;;) {
      const GApplicationFlags flags = unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
      application_.reset(gtk_application_new(options_.application_id.c_str(), flags));
      g_signal_connect(application_.get(), "startup", G_CALLBACK(&GtkApp::on_startup), this);
      g_signal_connect(application_.get(), "activate", G_CALLBACK(&GtkApp::on_activate), this);
      // Blocks until end_loop quits the application, or returns early when start-up did not happen
      // here.
      const int status = g_application_run(G_APPLICATION(application_.get()), 0, nullptr);
      if (started_) break;
      // Without a start-up here, a successful run means the instance running in this
      // session was activated in our place.
      if (status == 0 && unique) {
        log_info("the application is running already in this session; handing over to it");
        end = LoopEnd{0, false, {}, true};
        break;
      }
      if (!unique) {
        // A status of 0 without a start-up is turned into 1, so the caller does not mistake it for
        // a normal end.
        end = LoopEnd{status == 0 ? 1 : status, false, "the application did not start", false};
        break;
      }
      // Registering in the session failed (a broken session bus): run on without the
      // one-instance rule rather than not at all.
      log_warn("cannot register the application in the desktop session; more than one may run");
      unique = false;
    }
    if (started_) {
      std::lock_guard lk(mutex_);
      // `end_` is empty when GTK left the loop without end_loop; a default LoopEnd is used then.
      end = end_.value_or(LoopEnd{});
    }
    finish(end);
    return end;
  }

 private:
  static constexpr PixelSize kFallbackSize{800, 600};

  // ---- plumbing --------------------------------------------------------------------------

  // Queues `job` for the main thread; false once the loop has ended.
  bool post(std::function<void()> job) {
    // `end_` and `queue_` are checked and changed under one lock, so no job can slip in after
    // end_loop has emptied the queue. Jobs run in the order they were posted.
    std::lock_guard lk(mutex_);
    if (end_) return false;
    queue_.push_back(std::move(job));
    schedule_drain_locked();
    return true;
  }

  void schedule_drain_locked() {
    // Call with `mutex_` held. Before `running_` is set, jobs just collect in the queue. A
    // non-zero `idle_source_` means that a drain is already due and will pick up the new job too.
    if (running_ && idle_source_ == 0 && !queue_.empty()) {
      // Default priority puts jobs ahead of GLib's ordinary idle work, so they do not have to wait
      // for it.
      idle_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::on_drain, this, nullptr);
    }
  }

  static gboolean on_drain(gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lk(self->mutex_);
      // Cleared before the jobs run, because this source is removed on return. A job that posts
      // another one then schedules a fresh drain, and the main loop gets a turn in between.
      self->idle_source_ = 0;
      jobs.swap(self->queue_);
    }
    while (!jobs.empty()) {
      {
        std::lock_guard lk(self->mutex_);
        // An earlier job of this batch may have ended the loop. The remaining ones are destroyed
        // unrun with the local queue, when no lock is held.
        if (self->end_) break;
      }
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
    return G_SOURCE_REMOVE;
  }

  // Runs `op` on the window now when on the main thread, else posts it. A window closed in
  // between is skipped.
  support::Result<void> on_window(std::string_view label, std::function<void(NativeWindow&)> op) {
    // Running directly lets a main-thread caller see the effect at once. It also means that the
    // call can overtake jobs which other threads queued for the same window earlier.
    if (on_main_thread() && running_now()) {
      if (NativeWindow* w = native(label)) {
        op(*w);
        return support::Result<void>{};
      }
      // Not built yet: its build is queued, and this goes after it.
    }
    if (!post([this, name = std::string(label), op = std::move(op)] {
          if (NativeWindow* w = native(name)) op(*w);
        })) {
      return support::fail("the event loop has ended");
    }
    return support::Result<void>{};
  }

  // Runs `fn` on the main thread and waits for its answer (bounded).
  template <class T>
  std::optional<T> query(std::function<std::optional<T>()> fn) {
    // Posting and waiting on the main thread would block the very thread that has to run the job,
    // so `fn` is called directly there.
    if (on_main_thread()) return running_now() ? fn() : std::nullopt;
    if (!running_now()) return std::nullopt;
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    std::future<std::optional<T>> answer = promise->get_future();
    // The job holds its own share of the promise. If the caller has given up by the time it runs,
    // the value is set on a promise nobody reads, which does no harm.
    if (!post([promise, fn = std::move(fn)] { promise->set_value(fn()); })) return std::nullopt;
    if (answer.wait_for(kQueryTimeout) != std::future_status::ready) return std::nullopt;
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the loop ended with the question still queued
    }
  }

  bool running_now() const {
    // True from the end of setup until end_loop. During setup window operations are therefore
    // queued and queries give nullopt, even on the main thread.
    std::lock_guard lk(mutex_);
    return running_ && !end_;
  }

  template <class F>
  bool update_record(std::string_view label, F&& change) {
    // `change` runs with `mutex_` held, so it must not call a method that takes the lock: the
    // mutex is not recursive.
    std::lock_guard lk(mutex_);
    auto it = records_.find(label);
    if (it == records_.end()) return false;
    change(it->second);
    return true;
  }

  support::Result<void> on_tray(std::string_view id, std::function<void(GtkTrayIcon&)> op) {
    // Reports an unknown id to the caller at once. The change itself is posted even from the main
    // thread, so it runs after the queued job that creates the icon.
    if (!has_tray(id)) return support::fail("status icon not found: " + std::string(id));
    if (!post([this, key = std::string(id), op = std::move(op)] {
          auto it = trays_.find(key);
          if (it != trays_.end()) op(*it->second);
        })) {
      return support::fail("the event loop has ended");
    }
    return support::Result<void>{};
  }

  // Main thread only. Null means closed or not built yet; the records tell the two apart.
  NativeWindow* native(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  support::Result<void> check_page_url(const WindowConfig& config) const {
    // A page given as HTML text is not loaded from its address, so the address is not examined.
    if (config.html) return support::Result<void>{};
    const std::string& url = config.url;
    if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
      return support::fail("not a valid page address: " + url);
    }
    const auto colon = url.find(':');
    // Schemes compare without regard to case, so "HTTPS" is accepted as "https". `embedded_scheme`
    // is compared as it stands and must be given in lower case to match.
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (scheme != "http" && scheme != "https" && scheme != options_.embedded_scheme) {
      return support::fail("windows show http, https and " + options_.embedded_scheme + " pages, not " + url);
    }
    return support::Result<void>{};
  }

  static Monitor describe(GdkMonitor* m) {
    GdkRectangle frame;
    GdkRectangle work;
    gdk_monitor_get_geometry(m, &frame);
    gdk_monitor_get_workarea(m, &work);
    // GDK reports logical pixels and the Monitor holds scaled ones: a frame 1920 wide at scale 2
    // comes out as 3840.
    const double s = gdk_monitor_get_scale_factor(m);
    Monitor out;
    // The model can be null; the name then stays empty.
    if (const char* model = gdk_monitor_get_model(m)) out.name = model;
    out.frame = Rect{frame.x * s, frame.y * s, frame.width * s, frame.height * s};
    out.work_area = Rect{work.x * s, work.y * s, work.width * s, work.height * s};
    out.scale_factor = s;
    out.primary = gdk_monitor_is_primary(m);
    return out;
  }

  // ---- the loop's life -------------------------------------------------------------------

  static void on_startup(GApplication* application, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    // Tells `run` that this process hosts the application, rather than having handed over or
    // failed to register.
    self->started_ = true;
    // Closing every window must not end the application: it lives on in the tray.
    g_application_hold(application);
    // Start-up comes before the first activation, so the context is there before any window is
    // built.
    self->start_web_context();
    const int w = self->icon_width_;
    const int h = self->icon_height_;
    // Four bytes per pixel: a 32 by 32 icon needs exactly 4096. Any other length means no icon,
    // because the pixbuf would read past the data. The casts keep the product from overflowing an
    // int.
    if (w > 0 && h > 0 && self->icon_rgba_.size() == static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
      // The pixbuf refers to the pixels without copying them, and GTK keeps the pixbuf as the
      // default icon, so the data must stay in place after this function returns.
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(self->icon_rgba_.data()),
                                                   GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4, nullptr, nullptr);
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    }
  }

  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    // The first activation is this process starting; each later one goes to the second-instance
    // handler.
    if (self->activated_) {
      // A later start in this session handed over to this instance.
      std::function<void()> handler;
      {
        std::lock_guard lk(self->mutex_);
        handler = self->handlers_.second_instance;
      }
      log_info("another start of the application handed over to this one");
      if (handler) handler();
      return;
    }
    self->activated_ = true;
    std::function<support::Result<void>()> setup;
    std::function<void(RunEvent&)> on_run;
    {
      std::lock_guard lk(self->mutex_);
      setup = self->handlers_.setup;
      on_run = self->handlers_.run_event;
    }
    if (setup) {
      // `running_` is still false here, so windows created in setup are queued rather than built.
      // If setup fails, end_loop discards them and `run` reports code 1 with the error text.
      support::Result<void> r = setup();
      if (!r) {
        self->end_loop(LoopEnd{1, false, r.error(), false});
        return;
      }
    }
    {
      std::lock_guard lk(self->mutex_);
      if (self->end_) return;
      // From here on posted jobs schedule their own drain; the line below does it for those
      // collected during setup.
      self->running_ = true;
      self->schedule_drain_locked();
    }
    if (on_run) {
      // Goes out before the first drain. Windows asked for in setup have records by now but are
      // not built, so operations on them are queued behind their builds.
      RunEvent ready{RunEvent::Kind::Ready, std::nullopt};
      on_run(ready);
    }
  }

  void start_web_context() {
    WebKitWebsiteDataManager* data = nullptr;
    // Without a directory, cookies, storage and caches live in memory and are gone when the
    // application ends.
    if (options_.data_directory.empty()) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      const std::string cache = options_.data_directory + "/cache";
      data = webkit_website_data_manager_new("base-data-directory", options_.data_directory.c_str(),
                                             "base-cache-directory", cache.c_str(), nullptr);
    }
    context_.reset(webkit_web_context_new_with_website_data_manager(data));
    // The context keeps a reference of its own.
    g_object_unref(data);
    if (!options_.embedded_scheme.empty()) {
      // `this` is passed without a reference or a destroy callback, so the context must not serve
      // requests once the app is gone; `finish` releases it.
      webkit_web_context_register_uri_scheme(context_.get(), options_.embedded_scheme.c_str(),
                                             &GtkApp::on_scheme_request, this, nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
      // Pages of the scheme count as a secure origin, as https pages do, and the next line lets
      // cross-origin requests reach it under the CORS rules.
      webkit_security_manager_register_uri_scheme_as_secure(security, options_.embedded_scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.embedded_scheme.c_str());
    }
  }

  void exit_requested(std::optional<int> code, bool restart) {
    // No code means that the last window was closed; a code comes from request_exit or
    // request_restart. The handler gets the event by reference and can set `prevent_exit` to keep
    // the loop running.
    RunEvent event{RunEvent::Kind::ExitRequested, code, false};
    std::function<void(RunEvent&)> handler;
    {
      std::lock_guard lk(mutex_);
      handler = handlers_.run_event;
    }
    if (handler) handler(event);
    if (event.prevent_exit) {
      log_debug("exit request refused", {{"code", code ? std::to_string(*code) : "none"}});
      return;
    }
    // An exit without a code ends with 0.
    end_loop(LoopEnd{code.value_or(0), restart, {}, false});
  }

  // Main thread.
  void end_loop(LoopEnd end) {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lk(mutex_);
      // The first end wins; a later one neither changes the code nor quits again.
      if (end_) return;
      end_ = std::move(end);
      // Taken in the same locked section that sets `end_`, so each job is either dropped here or
      // refused by `post`.
      dropped.swap(queue_);
      // Removes the pending drain, which has nothing left to run.
      if (idle_source_ != 0) {
        g_source_remove(idle_source_);
        idle_source_ = 0;
      }
    }
    dropped.clear();  // outside the lock: a job's captures may call back in
    if (application_) g_application_quit(G_APPLICATION(application_.get()));
  }

  // After the loop: windows go, the Exit event runs, the handlers are let go.
  void finish(const LoopEnd& end) {
    {
      std::lock_guard lk(mutex_);
      // Covers runs that did not pass through end_loop, such as a handover to another instance.
      // From here on `post` refuses new work.
      if (!end_) end_ = end;
      if (idle_source_ != 0) {
        g_source_remove(idle_source_);
        idle_source_ = 0;
      }
      queue_.clear();
    }
    while (!windows_.empty()) destroy_window(windows_.begin()->first, false);
    // Calls still waiting get no answer, just their references dropped. An answer given later is
    // refused by `post`.
    for (auto& [id, pending] : pending_replies_) release(pending);
    pending_replies_.clear();
    // The icons hold a reference to this app, so they go while it is still whole.
    trays_.clear();
    {
      std::lock_guard lk(mutex_);
      tray_ids_.clear();
    }
    std::function<void(RunEvent&)> on_run;
    {
      std::lock_guard lk(mutex_);
      on_run = handlers_.run_event;
      // Also removes the records of windows that were asked for but not built.
      records_.clear();
    }
    // A run that handed over or did not start sends no Exit, since it sent no Ready either.
    if (on_run && started_) {
      RunEvent exit{RunEvent::Kind::Exit, end.code, false};
      on_run(exit);
    }
    // Declared outside the locked block, so the handlers are destroyed after `mutex_` is released;
    // what they captured may call the app while being destroyed.
    Handlers dropped;
    {
      std::lock_guard lk(mutex_);
      running_ = false;
      main_thread_ = {};
      // The handlers usually hold the application itself; let go of them with the loop.
      dropped = std::move(handlers_);
      // A moved-from std::function has no defined content, so the members are set to empty
      // explicitly.
      handlers_ = {};
    }
    context_.reset();
    application_.reset();
  }

  // ---- windows on the main thread ---------------------------------------------------------

  // Whether the desktop asks for dark colours: GTK's dark-theme preference or a dark theme,
  // which is what the pages' `prefers-color-scheme` follows. Main thread.
  static bool desktop_prefers_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    // Without settings there is no preference to read; light is assumed.
    if (!settings) return false;
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    // The theme name is returned as a copy that the caller has to free.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    std::string name = theme ? theme : "";
    g_free(theme);
    // This module links GTK alone: lower-case by hand.
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Either sign is enough: a theme named "Adwaita-dark" is lowered to "adwaita-dark" and
    // matches, even with the preference off.
    return prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
  }

  // The window and its web view in one colour (0xRRGGBB) until the page paints its own.
  static void paint_background(NativeWindow& w, std::uint32_t rgb) {
    // Splits the colour into channels from 0 to 1: 0x336699 gives 51, 102 and 153, which are 0.2,
    // 0.4 and 0.6.
    const GdkRGBA colour{static_cast<double>((rgb >> 16) & 0xff) / 255.0, static_cast<double>((rgb >> 8) & 0xff) / 255.0,
                         static_cast<double>(rgb & 0xff) / 255.0, 1.0};
    webkit_web_view_set_background_color(w.view, &colour);
    char css[64];
    // The mask keeps the number to six hex digits, so the rule is valid CSS and fits the buffer.
    std::snprintf(css, sizeof css, "window { background-color: #%06x; }", static_cast<unsigned>(rgb & 0xffffff));
    GtkCssProvider* provider = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data(provider, css, -1, nullptr)) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w.window)), GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    // The style context holds its own reference once the provider has been added.
    g_object_unref(provider);
  }

  void build_window(WindowConfig config, PageLoadHook hook) {
    const std::string label = config.label;
    bool visible = false;
    {
      std::lock_guard lk(mutex_);
      auto it = records_.find(label);
      if (it == records_.end()) return;  // closed before it was built
      // Read from the record and not from `config`, because show_window or hide_window may have
      // been called since the window was asked for.
      visible = it->second.visible;
    }
    auto w = std::make_unique<NativeWindow>();
    w->app = this;
    w->label = label;
    w->hook = std::move(hook);
    w->maximizable = config.maximizable;

    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // A reference of our own: the window stays a valid object until destroy_window lets go,
    // whatever GTK does with it meanwhile.
    g_object_ref(w->window);
    gtk_window_set_application(w->window, application_.get());
    // An untitled window carries the product name.
    const std::string title = config.title.empty() ? product_name_ : config.title;
    gtk_window_set_title(w->window, title.c_str());
    gtk_window_set_decorated(w->window, config.decorations);
    gtk_window_set_resizable(w->window, config.resizable);
    gtk_window_set_keep_above(w->window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(w->window, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(w->window, config.skip_taskbar);
    if (config.all_workspaces) gtk_window_stick(w->window);

    // Windows never exceed the work area: neither their size nor their minimum size.
    const std::optional<PixelSize> area = work_area();
    const PixelSize size = window_size(config.width, config.height, kFallbackSize, area);
    gtk_window_set_default_size(w->window, size.width, size.height);
    if (config.min_width || config.min_height) {
      // When just one minimum is given, the other becomes 1, which is no limit in practice.
      // Capping at the work area keeps the minimum from forcing a window larger than the screen
      // allows.
      const PixelSize least = window_size(config.min_width.value_or(1), config.min_height.value_or(1), {1, 1}, area);
      GdkGeometry hints{};
      hints.min_width = least.width;
      hints.min_height = least.height;
      gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);

    w->content = webkit_user_content_manager_new();
    // Installed before the view exists, so the very first document already gets both scripts.
    install_bridge(w->content);
    // Context and content manager can be set only while the view is being constructed, hence
    // g_object_new with properties.
    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager", w->content, nullptr));
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    // Done before the window is shown and the page loads, so the colour is there from the first
    // frame.
    if (config.background) paint_background(*w, background_colour(*config.background, desktop_prefers_dark()));

    // The signals keep this plain pointer. Moving the unique_ptr into the map does not change the
    // address, and destroy_window disconnects by the same pointer.
    NativeWindow* raw = w.get();
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkApp::on_delete), raw);
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&GtkApp::on_focus_in), raw);
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&GtkApp::on_focus_out), raw);
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(&GtkApp::on_window_state), raw);
    g_signal_connect(w->window, "size-allocate", G_CALLBACK(&GtkApp::on_size_allocate), raw);
    g_signal_connect(w->window, "realize", G_CALLBACK(&GtkApp::on_realize), raw);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), raw);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&GtkApp::on_web_process_terminated), raw);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), raw);
    // The part after the colons limits the signal to messages for this one handler name.
    const std::string message_signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
    g_signal_connect(w->content, message_signal.c_str(), G_CALLBACK(&GtkApp::on_bridge_message), raw);

    // Entered before the load starts, so a page-load hook that operates on its window finds it.
    windows_.emplace(label, std::move(w));
    // Replaces the provisional size from create_window with the one limited to the work area.
    update_record(label, [&](WindowRecord& r) {
      r.width = size.width;
      r.height = size.height;
    });
    raw->own_load = true;
    if (config.html) {
      // The address, if there is one, serves as the base for relative links in the HTML text.
      webkit_web_view_load_html(raw->view, config.html->c_str(), config.url.empty() ? nullptr : config.url.c_str());
    } else {
      webkit_web_view_load_uri(raw->view, config.url.c_str());
    }
    if (visible) gtk_widget_show(GTK_WIDGET(raw->window));
    log_debug("window built", {{"label", label}, {"url", config.url}});
  }

  // The primary monitor's work area, logical pixels; none when unknown.
  static std::optional<PixelSize> work_area() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // Some desktops name no primary monitor; the first one stands in for it.
    if (!m && display && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    GdkRectangle work;
    gdk_monitor_get_workarea(m, &work);
    return PixelSize{work.width, work.height};
  }

  void close_requested(const std::string& label) {
    // The window may have been closed between the request and this job.
    if (!native(label)) return;
    WindowEvent request{WindowEvent::Kind::CloseRequested, false};
    dispatch_window_event(label, request);
    // The handler refuses the close by setting the flag on the event it was given.
    if (request.prevent_close) return;
    destroy_window(label, true);
  }

  // `label` by value: callers may pass the key of the entry this erases.
  void destroy_window(std::string label, bool notify) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Taken out of the map first, so that nothing called during the teardown can find a
    // half-destroyed window. The object itself lives until this function returns.
    std::unique_ptr<NativeWindow> w = std::move(it->second);
    windows_.erase(it);
    bool last = false;
    {
      std::lock_guard lk(mutex_);
      records_.erase(label);
      // Counts records rather than built windows, so a window still waiting to be built keeps the
      // application from asking to end.
      last = records_.empty();
    }
    // Disconnected before the widget is destroyed, because destroying it can emit further signals,
    // and those would reach handlers whose data is about to go.
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->content, w.get());
    gtk_widget_destroy(GTK_WIDGET(w->window));
    g_object_unref(w->window);
    g_object_unref(w->content);
    // `finish` passes false: at the end of the loop there are no Destroyed events and no further
    // exit request.
    if (!notify) return;
    WindowEvent destroyed{WindowEvent::Kind::Destroyed, false};
    dispatch_window_event(label, destroyed);
    // As in other toolkits, the loop asks to end once the last window is gone; the shell
    // refuses such a request.
    if (last && windows_.empty()) exit_requested(std::nullopt, false);
  }

  void dispatch_window_event(const std::string& label, WindowEvent& event) {
    std::function<void(std::string_view, WindowEvent&)> handler;
    {
      std::lock_guard lk(mutex_);
      // Copied so that it can run unlocked. Handlers may ask the app about its windows, and
      // `mutex_` would then be taken twice by the same thread.
      handler = handlers_.window_event;
    }
    if (handler) handler(label, event);
  }

  static void apply_shape(NativeWindow& w) {
    GtkWidget* widget = GTK_WIDGET(w.window);
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    if (w.corner_radius <= 0) {
      // Clears an earlier shape once and marks it with 0, so repeated allocations of a square
      // window do nothing more.
      if (w.shaped_width != 0) {
        gtk_widget_shape_combine_region(widget, nullptr);
        gtk_widget_input_shape_combine_region(widget, nullptr);
        w.shaped_width = 0;
        w.shaped_height = 0;
      }
      return;
    }
    if (width <= 1 || height <= 1) return;  // not allocated yet; size-allocate comes back
    // Allocation signals can come without a change of size; the region is rebuilt only when the
    // size differs.
    if (width == w.shaped_width && height == w.shaped_height) return;
    cairo_region_t* region = rounded_region(width, height, w.corner_radius);
    gtk_widget_shape_combine_region(widget, region);
    // The input shape matches the visible one, so clicks in the cut-off corners go to whatever
    // lies behind the window.
    gtk_widget_input_shape_combine_region(widget, region);
    cairo_region_destroy(region);
    w.shaped_width = width;
    w.shaped_height = height;
  }

  // ---- signals ---------------------------------------------------------------------------

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    GtkApp* self = w->app;
    const std::string label = w->label;  // `w` may be gone after the next line
    self->close_requested(label);
    // Keeps GTK from destroying the window by itself; if the handler allowed the close,
    // close_requested has done it already.
    return TRUE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    w->app->focus_changed(w->label, true);
    // Lets GTK's own focus handling run as well; the same holds for on_focus_out.
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    w->app->focus_changed(w->label, false);
    return FALSE;
  }

  void focus_changed(const std::string& label, bool focused) {
    // The record is updated before the event, so a handler that asks window_focused gets the new
    // state.
    update_record(label, [focused](WindowRecord& r) { r.focused = focused; });
    WindowEvent event{focused ? WindowEvent::Kind::Focused : WindowEvent::Kind::Blurred, false};
    dispatch_window_event(label, event);
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    // The event carries the complete new state, so both flags are set from it each time, whichever
    // of them changed.
    const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    const bool minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->app->update_record(w->label, [maximized, minimized](WindowRecord& r) {
      r.maximized = maximized;
      r.minimized = minimized;
    });
    return FALSE;
  }

  static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    int width = 0;
    int height = 0;
    // The window's size in the terms gtk_window_resize uses, which can differ from the allocation
    // when GTK draws the window frame itself.
    gtk_window_get_size(w->window, &width, &height);
    const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    w->app->update_record(w->label, [width, height, scale](WindowRecord& r) {
      r.width = width;
      r.height = height;
      r.scale = scale > 0 ? scale : 1;
    });
    // Also the point where a radius set before the first allocation takes effect.
    apply_shape(*w);
  }

  static void on_realize(GtkWidget* widget, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    if (!w->maximizable) {
      // The GdkWindow exists from realization on, so the window manager cannot be told any
      // earlier.
      if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
        // With GDK_FUNC_ALL present the other bits name what to leave out, so this asks for every
        // function except maximizing.
        gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
      }
    }
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    // The stages in between, redirected and committed, are not passed on.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    if (!w->hook) return;
    const PageLoadHook hook = w->hook;  // the hook may close the window
    const std::string label = w->label;
    hook(*w->app, label, event == WEBKIT_LOAD_STARTED ? PageLoad::Started : PageLoad::Finished);
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    // The event is just logged here; the window and its record stay.
    log_warn("the page process of a window ended", {{"label", w->label}, {"reason", why}});
  }

  // ---- the page bridge ---------------------------------------------------------------------

  // The relay in its own world and the page's entry point, top frame only, at document start.
  static void install_bridge(WebKitUserContentManager* content) {
    // Registered for the relay's world by name, which leaves the handler out of the page's own
    // world. The world name must be the same as the one the relay script is added with.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, kBridgeWorld);
    const std::string relay = bridge_relay_script();
    WebKitUserScript* relay_script =
        webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay_script);
    // The manager has its own reference; this drops the one from creation.
    webkit_user_script_unref(relay_script);
    const std::string page = bridge_page_script();
    WebKitUserScript* page_script =
        webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, page_script);
    webkit_user_script_unref(page_script);
  }

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    w->app->page_called(*w, value, reply);
    // Marks the message as handled. The reply may be sent long after this returns, through the
    // reference that page_called keeps.
    return TRUE;
  }

  void page_called(NativeWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    // The reply and its script context stay here, on the main thread, until the answer comes.
    const std::uint64_t id = next_reply_++;
    // Takes a reference to each object, since WebKit may let go of its own after the signal. Just
    // the numeric id travels to other threads.
    pending_replies_.emplace(id, PendingReply{webkit_script_message_reply_ref(reply),
                                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    PageCall call;
    call.label = w.label;
    // The address is the one the relay adds from location.href. If it is missing or not a string,
    // `call.url` stays empty.
    if (jsc_value_is_object(value)) {
      JSCValue* url = jsc_value_object_get_property(value, "url");
      if (url && jsc_value_is_string(url)) {
        char* text = jsc_value_to_string(url);
        call.url = text ? text : "";
        g_free(text);
      }
      if (url) g_object_unref(url);
    }
    // The whole message as JSON text. A value that cannot be written as JSON leaves it empty, and
    // the size check below turns the call down.
    char* message = jsc_value_to_json(value, 0);
    if (message) {
      call.message = message;
      g_free(message);
    }
    // Shared by all copies of the reply function, so the first answer counts and later ones are
    // ignored, whichever thread they come from.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    PageReply answer = [anchor = anchor_, id, answered](bool ok, std::string text) {
      if (answered->exchange(true)) return;
      // On success `text` must already be JSON and is inserted as it is; an empty one gives
      // {"ok":true,"value":null}. On failure it is plain text and js_string quotes it.
      std::string envelope = ok ? "{\"ok\":true,\"value\":" + (text.empty() ? std::string("null") : text) + "}"
                                : "{\"ok\":false,\"error\":" + js_string(text) + "}";
      // Held across the post, so the destructor cannot finish while the app is in use here. The
      // order is anchor lock first, then `mutex_` inside `post`.
      std::lock_guard lk(anchor->mutex);
      if (!anchor->app) return;
      GtkApp* self = anchor->app;
      self->post([self, id, envelope = std::move(envelope)] { self->answer_page(id, envelope); });
    };
    // Turned down through the ordinary answer path, so the page's promise is rejected instead of
    // waiting for ever.
    if (call.message.empty() || call.message.size() > kMaxPageMessage) {
      answer(false, call.message.empty() ? "the call cannot be read" : "the call is too large");
      return;
    }
    std::function<void(PageCall, PageReply)> handler;
    {
      std::lock_guard lk(mutex_);
      handler = handlers_.page_call;
    }
    if (!handler) {
      answer(false, "the page bridge is not available");
      return;
    }
    // The handler may answer during this call or later from another thread; either way the reply
    // is sent by a queued job.
    handler(std::move(call), std::move(answer));
  }

  // Main thread.
  void answer_page(std::uint64_t id, const std::string& envelope) {
    auto it = pending_replies_.find(id);
    if (it == pending_replies_.end()) return;
    PendingReply pending = it->second;
    // Removed before the reply is sent, so each id is answered at most once.
    pending_replies_.erase(it);
    JSCValue* v = jsc_value_new_from_json(pending.context, envelope.c_str());
    // A handler's success text that is not valid JSON spoils the whole envelope. The page then
    // gets an error in place of a value.
    if (v && jsc_value_is_object(v)) {
      webkit_script_message_reply_return_value(pending.reply, v);
    } else {
      webkit_script_message_reply_return_error_message(pending.reply, "the answer is not JSON");
    }
    if (v) g_object_unref(v);
    release(pending);
  }

  // The counterpart of the two references taken in page_called; call it once for each entry.
  static void release(const PendingReply& pending) {
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }

  static void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over the pointer that evaluate_script put on the heap, so it is freed on every way
    // out.
    std::unique_ptr<std::shared_ptr<std::function<void(support::Result<std::string>)>>> slot(
        static_cast<std::shared_ptr<std::function<void(support::Result<std::string>)>>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // No value means that the script threw or could not be run; the error text goes to the
    // callback.
    if (!value) {
      std::string text = error ? error->message : "the script failed";
      g_clear_error(&error);
      (**slot)(support::fail(std::move(text)));
      return;
    }
    // Undefined has no JSON form and is reported as "null", so the callback receives a JSON text
    // on success.
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    std::string out = json ? json : "null";
    g_free(json);
    g_object_unref(value);
    (**slot)(std::move(out));
  }

  // Pages stay on the shell's own pages: other navigations and new windows are refused, and
  // a refused link the user followed, or a new window, goes to the default browser (http,
  // https, mailto and tel only). Our pages need no frames: no subframe gets a document (the
  // response to a subframe's load is refused, and so are "about:srcdoc" and "about:blank",
  // which only frames load here; the window's own loads pass).
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // FALSE leaves the decision to WebKit, which goes on with the load.
      if (webkit_response_policy_decision_is_main_frame_main_resource(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
        return FALSE;
      webkit_policy_decision_ignore(decision);
      log_debug("navigation refused", {{"label", w->label}, {"frame", "sub"}});
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    // Valid for both remaining types, because a new-window decision is a navigation decision too.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string url = uri ? uri : "";
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && w->own_load) {
      // Good for one navigation: the next link in the same window goes to the handler again.
      w->own_load = false;
      return FALSE;
    }
    GtkApp* self = w->app;
    std::function<bool(std::string_view, std::string_view)> allow;
    {
      std::lock_guard lk(self->mutex_);
      allow = self->handlers_.allow_navigation;
    }
    const bool frame_document = url == "about:srcdoc" || url == "about:blank";
    // Without a handler every ordinary navigation is allowed; new windows and the two frame
    // addresses are still refused.
    if (!new_window && !frame_document && (!allow || allow(w->label, url))) return FALSE;
    webkit_policy_decision_ignore(decision);
    // A request for a new window counts as followed by the user. Any other navigation needs a user
    // gesture, so a script that sets the location without one opens no browser.
    const bool followed = new_window || (action && webkit_navigation_action_is_user_gesture(action));
    log_debug("navigation refused", {{"label", w->label}, {"handed_to_browser", followed ? "yes" : "no"}});
    // open_url queues the launch, so the browser is started after this signal has returned.
    if (followed && openable_url(url)) (void)self->open_url(url);
    return TRUE;
  }

  static void on_launched(GObject*, GAsyncResult* result, gpointer data) {
    // Takes over the copy made in open_url, which is freed whether or not the launch worked.
    std::unique_ptr<std::string> url(static_cast<std::string*>(data));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
      log_debug("opening an address failed", {{"url", *url}, {"error", error ? error->message : "unknown"}});
      g_clear_error(&error);
    }
  }

  // ---- the embedded scheme ----------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkApp*>(data)->serve(request);
  }

  void serve(WebKitURISchemeRequest* request) {
    // Filled by the first rule that applies: 400 for an address that cannot be parsed, 404 for
    // another host, 405 for a method other than GET or HEAD, otherwise whatever the embedded
    // source returns.
    EmbeddedResponse response;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    GError* error = nullptr;
    // The path decoded, the query as sent.
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY, &error);
    if (!uri) {
      g_clear_error(&error);
      response = EmbeddedResponse{400, "text/plain; charset=utf-8", "Bad Request"};
    } else if (!options_.embedded_host.empty() &&
               std::string_view(g_uri_get_host(uri) ? g_uri_get_host(uri) : "") != options_.embedded_host) {
      response = EmbeddedResponse{404, "text/plain; charset=utf-8", "Not Found"};
    } else if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
      response = EmbeddedResponse{405, "text/plain; charset=utf-8", "Method Not Allowed"};
    } else {
      std::string path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
      // An address that ends at the host has an empty path and is served as the root.
      if (path.empty()) path = "/";
      const char* query = g_uri_get_query(uri);
      // Runs on the main thread, so a slow source holds up the whole interface.
      response = options_.embedded_source(path, query ? query : "");
    }
    if (uri) g_uri_unref(uri);

    // The body moves to the heap and the GBytes points into it without copying. WebKit can read
    // the stream after this function has returned; the string is deleted with the last reference
    // to the bytes.
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    if (!response.content_type.empty())
      webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, reply);
    // The request keeps what it still needs, so the references from creation are dropped here.
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- state -----------------------------------------------------------------------------

  AppOptions options_;
  std::string product_name_;
  int icon_width_ = 0;
  int icon_height_ = 0;
  // A view, not a copy: the caller's icon bytes must outlive their use as the default icon.
  std::string_view icon_rgba_;

  // Under mutex_.
  mutable std::mutex mutex_;
  // One entry from create_window until destroy_window, so a label is taken even while its window
  // waits to be built. The transparent comparison allows lookups by string_view without making a
  // string.
  std::map<std::string, WindowRecord, std::less<>> records_;
  std::set<std::string, std::less<>> tray_ids_;
  std::deque<std::function<void()>> queue_;
  // Id of the scheduled drain, 0 when there is none.
  guint idle_source_ = 0;
  Handlers handlers_;
  std::thread::id main_thread_;
  // Set on the first call of `run` and not cleared afterwards.
  bool ran_ = false;
  bool running_ = false;
  // Holds a value once the loop is ending or over; `post` then refuses all work.
  std::optional<LoopEnd> end_;

  // Lets answers that arrive from other threads find the app while it exists.
  struct Anchor {
    // Shared by the app and each reply function handed out, so the mutex outlives the app. The
    // destructor sets `app` to null under that mutex.
    explicit Anchor(GtkApp* a) : app(a) {}
    std::mutex mutex;
    GtkApp* app = nullptr;
  };
  std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>(this);

  // Main thread only.
  std::map<std::uint64_t, PendingReply> pending_replies_;
  // Counts up and is not reused, so a late answer cannot hit another call.
  std::uint64_t next_reply_ = 1;
  GObjectPtr<GtkApplication> application_;
  GObjectPtr<WebKitWebContext> context_;
  // Built windows only; a label with a record but no entry here is still queued. The pointers keep
  // each NativeWindow at a fixed address for the signal handlers.
  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows_;
  std::map<std::string, std::unique_ptr<GtkTrayIcon>, std::less<>> trays_;
  bool started_ = false;
  // Tells the first activation from later ones, which come from further starts of the application.
  bool activated_ = false;
};

}  // namespace

// On failure returns false with a message in `error` and leaves `app` alone. C linkage and default
// visibility let the function be found by its plain name.
extern "C" __attribute__((visibility("default"))) bool lumivane_gtk_make_app(const GtkModuleArgs* args, AppHandle* app,
                                                                             std::string* error) {
  // Headless runs never get here: GTK is touched only once a display was asked for.
  // Window positions need X11: with DISPLAY set (XWayland in a Wayland session) GTK's X11
  // backend comes first, unless the user chose a backend.
  if (g_getenv("DISPLAY") && !g_getenv("GDK_BACKEND")) gdk_set_allowed_backends("x11,*");
  // Reports a missing display as a result, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    *error = std::string("cannot open display ") + (display ? display : "(none)");
    return false;
  }
  // The logger belongs to the module, not to one app: the first one given stays in use for apps
  // made later.
  if (!module_log) module_log = args->log;
  *app = std::make_shared<GtkApp>(*args);
  return true;
}

}  // namespace lumivane::platform

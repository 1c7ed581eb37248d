#pragma once
// The GTK platform on a virtual screen (tests/platform/with-display runs this binary): the app's
// loop runs on the test's thread, as on the application's main thread, while the scenario runs
// on a thread of its own, as the shell's tasks do. GTK itself is used here only on the main
// thread, to look at what reached the screen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace lumivane::platform::testing {

// Paints the X root window in one colour, 0xRRGGBB (x11_root.cpp; Xlib's macros stay there).
// Main thread.
void paint_root_window(std::uint32_t rgb);

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long a wait that only catches a hang lasts. A window that maps, a page that loads or a
// process that starts takes many seconds on a machine at load 16 or more, so nothing shorter
// stands between a slow machine and a failed test.
inline constexpr std::chrono::seconds kHangBound{120};

// Waits until `done` holds, polling; false when `timeout` passed first.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = kHangBound) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Pages served under lumivane://localhost in a test, with a record of every request.
class Pages {
 public:
  struct Request {
    std::string path;
    std::string query;
  };

  void add(std::string path, std::string html) {
    std::lock_guard lk(mutex_);
    pages_[std::move(path)] = std::move(html);
  }

  EmbeddedSource source() {
    return [this](std::string_view path, std::string_view query) {
      std::lock_guard lk(mutex_);
      requests_.push_back(Request{std::string(path), std::string(query)});
      cv_.notify_all();
      auto it = pages_.find(std::string(path));
      if (it == pages_.end()) return EmbeddedResponse{404, "text/plain", "Not Found"};
      return EmbeddedResponse{200, "text/html; charset=utf-8", it->second};
    };
  }

  // The query of the first request to `path`, waiting up to `timeout` for it.
  std::optional<std::string> wait_for(std::string_view path, std::chrono::milliseconds timeout = kHangBound) {
    std::unique_lock lk(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lk, timeout, [&] {
      for (const Request& r : requests_) {
        if (r.path == path) {
          found = r.query;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Request> requests() const {
    std::lock_guard lk(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> pages_;
  std::vector<Request> requests_;
};

// A screenshot of the whole screen, 8-bit RGB(A) rows.
struct Screenshot {
  int width = 0;
  int height = 0;
  int channels = 0;
  int rowstride = 0;
  std::vector<unsigned char> pixels;

  // 0xRRGGBB of the pixel at (x, y); 0xff000000 outside.
  std::uint32_t at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0xff000000u;
    const unsigned char* p = pixels.data() + y * rowstride + x * channels;
    return (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
  }
};

// Where a window is on the screen, as X sees it.
struct OnScreen {
  bool mapped = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where `widget`'s window is on the screen; main thread.
inline OnScreen placed(GtkWidget* widget) {
  OnScreen s;
  s.mapped = gtk_widget_get_mapped(widget);
  if (GdkWindow* g = gtk_widget_get_window(widget)) {
    gdk_window_get_origin(g, &s.x, &s.y);
    s.width = gdk_window_get_width(g);
    s.height = gdk_window_get_height(g);
  }
  return s;
}

// The directory for screenshots: screens/ beside the test binary (in the build directory).
inline fs::path screens_dir() {
  fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "screens";
  fs::create_directories(dir);
  return dir;
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  void make(std::optional<EmbeddedSource> source = std::nullopt) {
    Choice choice{false, "a test display"};
    AppOptions options;
    options.embedded_scheme = "lumivane";
    options.embedded_host = "localhost";
    options.embedded_source = source ? *source : pages.source();
    options.application_id = "com.kestrelmoor.lumivane.tests";
    options.unique = false;
    app = make_app(choice, std::move(options));
    ASSERT_FALSE(choice.headless) << "no GTK platform here: " << choice.reason;
  }

  // Runs the loop here and `scenario` on a thread of its own; the loop ends when it returns.
  LoopEnd run(const std::function<void()>& scenario) {
    Handlers h;
    h.window_event = [this](std::string_view label, WindowEvent& e) {
      std::lock_guard lk(mutex);
      window_events.push_back(std::string(label) + ":" + kind_name(e.kind));
      if (e.kind == WindowEvent::Kind::CloseRequested && keep_open.contains(std::string(label))) e.prevent_close = true;
    };
    h.run_event = [this](RunEvent& e) {
      if (e.kind == RunEvent::Kind::ExitRequested && !e.code) {
        e.prevent_exit = true;
        std::lock_guard lk(mutex);
        ++codeless_exit_requests;
      }
    };
    return run(std::move(h), scenario);
  }

  // Runs the loop here with `handlers`, and `scenario` on a thread of its own; the loop ends
  // when it returns.
  LoopEnd run(Handlers handlers, const std::function<void()>& scenario) {
    return drive(std::move(handlers), [&] {
      // The scenario starts once the loop runs, as the shell's tasks do.
      if (loop_running()) scenario();
      app->request_exit(0);
    });
  }

  // Runs the loop here with `handlers`, and `driver` on a thread of its own; the driver ends
  // the loop.
  LoopEnd drive(Handlers handlers, const std::function<void()>& driver) {
    std::thread thread(driver);
    LoopEnd end = app->run(std::move(handlers));
    thread.join();
    return end;
  }

  // Whether the loop runs (it answers a call to the main thread); not from the main thread.
  bool loop_running() {
    return on_main<bool>([] { return true; }).value_or(false);
  }

  static std::string kind_name(WindowEvent::Kind k) {
    switch (k) {
      case WindowEvent::Kind::CloseRequested:
        return "close";
      case WindowEvent::Kind::Focused:
        return "focus";
      case WindowEvent::Kind::Blurred:
        return "blur";
      case WindowEvent::Kind::Destroyed:
        return "destroyed";
    }
    return "?";
  }

  std::vector<std::string> events() {
    std::lock_guard lk(mutex);
    return window_events;
  }

  // Runs `fn` on the main thread and returns its answer (from the scenario's thread).
  template <class T>
  std::optional<T> on_main(std::function<T()> fn) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    if (!app->run_on_main_thread([promise, fn] { promise->set_value(fn()); })) return std::nullopt;
    if (answer.wait_for(kHangBound) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  static GtkWindow* toplevel(const std::string& title) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWindow* w = GTK_WINDOW(l->data);
      const char* t = gtk_window_get_title(w);
      if (t && title == t) found = w;
    }
    g_list_free(all);
    return found;
  }

  std::optional<OnScreen> on_screen(const std::string& title) {
    return on_main<OnScreen>([title] {
      GtkWindow* w = toplevel(title);
      return w ? placed(GTK_WIDGET(w)) : OnScreen{};
    });
  }

  // The whole screen; saved as screens/<name>.png when a name is given.
  std::optional<Screenshot> screenshot(const std::string& name = {}) {
    return on_main<Screenshot>([name] {
      Screenshot shot;
      GdkWindow* root = gdk_get_default_root_window();
      const int w = gdk_window_get_width(root);
      const int h = gdk_window_get_height(root);
      GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
      if (!pb) return shot;
      shot.width = gdk_pixbuf_get_width(pb);
      shot.height = gdk_pixbuf_get_height(pb);
      shot.channels = gdk_pixbuf_get_n_channels(pb);
      shot.rowstride = gdk_pixbuf_get_rowstride(pb);
      const guchar* data = gdk_pixbuf_read_pixels(pb);
      shot.pixels.assign(data, data + static_cast<std::size_t>(shot.rowstride) * (shot.height - 1) +
                                   static_cast<std::size_t>(shot.width) * shot.channels);
      if (!name.empty()) {
        const std::string file = (screens_dir() / (name + ".png")).string();
        gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
      }
      g_object_unref(pb);
      return shot;
    });
  }

  // One pixel of the screen, 0xRRGGBB (0xff000000 when it cannot be read): cheap enough to poll,
  // where a whole screenshot is not.
  std::uint32_t pixel(int x, int y) {
    return on_main<std::uint32_t>([x, y] {
             GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
             if (!pb) return 0xff000000u;
             const guchar* p = gdk_pixbuf_read_pixels(pb);
             const std::uint32_t rgb =
                 (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
             g_object_unref(pb);
             return rgb;
           })
        .value_or(0xff000000u);
  }

  // Paints the root window (the screen's background) in one colour, 0xRRGGBB.
  void paint_root(std::uint32_t rgb) {
    on_main<bool>([rgb] {
      paint_root_window(rgb);
      return true;
    });
  }

  Pages pages;
  AppHandle app;
  std::mutex mutex;
  std::vector<std::string> window_events;
  std::set<std::string> keep_open;
  int codeless_exit_requests = 0;
};

}  // namespace lumivane::platform::testing

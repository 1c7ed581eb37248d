#pragma once
// A StatusNotifierWatcher for the tests, on a session-bus connection and a thread of its own:
// it owns "org.kde.StatusNotifierWatcher", records the items that register, and reads and
// calls an item the way a panel does.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumivane::desktop_testing {

class FakeWatcher {
 public:
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::string bytes;
  };

  // Connects and owns the watcher's name; check `ready()`.
  FakeWatcher();
  ~FakeWatcher();
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  bool ready() const { return owned_; }
  // Gives the name up, or takes it again (a panel restarting).
  bool release_name();
  bool own_name();

  // The services registered so far, in order (the same one again after each new owner).
  std::vector<std::string> registered() const;
  // Waits until `count` registrations have arrived; the last one's service.
  std::optional<std::string> wait_for_registration(std::size_t count = 1,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(120));

  // Reads the item's property (Properties.Get); none on failure. The caller unrefs.
  GVariant* get(const std::string& service, const std::string& property);
  std::optional<std::string> get_string(const std::string& service, const std::string& property);
  std::optional<bool> get_bool(const std::string& service, const std::string& property);
  std::vector<Pixmap> get_pixmaps(const std::string& service, const std::string& property);
  // The ToolTip property's title.
  std::optional<std::string> tooltip(const std::string& service);
  // Calls a method of the item ("Activate", "ContextMenu", ...) with `args` (floating, consumed).
  bool call(const std::string& service, const std::string& method, GVariant* args);
  // Sends one call of `method` for each of `args` (floating, consumed) without waiting in
  // between, as a quick double click does, then waits for every reply.
  bool call_back_to_back(const std::string& service, const std::string& method, const std::vector<GVariant*>& args);

  // Signals the items sent, by name ("NewToolTip", "NewIcon").
  int signals(const std::string& name) const;

 private:
  void run();
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer data);
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                        gpointer data);

  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  bool owned_ = false;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  std::vector<std::string> registered_;
  std::map<std::string, int> signals_;
};

}  // namespace lumivane::desktop_testing

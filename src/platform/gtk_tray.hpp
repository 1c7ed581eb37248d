#pragma once
// The GTK module's status icon (built into liblumivane_gtk.so only): a StatusNotifierItem on the
// session bus, registered with the StatusNotifierWatcher whenever one owns its name, and an
// XEmbed icon (GtkStatusIcon) shown in its place while no watcher does and the display is X11.
//
// Main thread only, from creation to destruction.
#include <functional>
#include <memory>
#include <string>

#include "platform/tray.hpp"
#include "support/log.hpp"

namespace lumivane::platform {

class GtkTrayIcon {
 public:
  using Log = std::function<void(support::LogLevel, std::string_view, support::LogFields)>;

  // `app` outlives the icon; the handlers of `config` get it.
  GtkTrayIcon(App& app, TrayConfig config, Log log);
  ~GtkTrayIcon();
  GtkTrayIcon(const GtkTrayIcon&) = delete;
  GtkTrayIcon& operator=(const GtkTrayIcon&) = delete;

  // The image as the shell keeps it; the icon shows host_image of it.
  void set_icon(TrayImage image);
  void set_tooltip(std::string text);

  // The bus name the item owns: "org.kde.StatusNotifierItem-<pid>-<n>".
  const std::string& bus_name() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumivane::platform

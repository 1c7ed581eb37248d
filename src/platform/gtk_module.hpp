#pragma once
// The GTK implementation lives in a module of its own (liblumivane_gtk.so, beside the
// executable), loaded only when windows are asked for. A headless run therefore never loads
// GTK or WebKit; and since the module is loaded after start-up has set the process's signal
// mask, the threads those libraries start inherit it.
//
// The GTK application: a GtkApplication (held, so closing windows never ends it; one instance
// per desktop session unless told otherwise) whose windows show pages in WebKitGTK web views,
// and whose own URL scheme serves the embedded files to them.
//
// Threads: every GTK and WebKit call happens on the thread that runs the loop (the main
// thread). Operations called from other threads post their work there, in order. What the
// shell reads back synchronously (has_window, window_visible, window_geometry,
// window_focused) comes from a record of each window kept under a lock: visibility as the
// last show or hide left it, size, maximised state and focus as the window last reported them.
// Display and pointer queries wait for the main thread, at most two seconds. Windows asked for
// before the loop runs are built when it starts.
#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "support/log.hpp"

namespace lumivane::platform {

// What the module gets from the application (it links none of the application's libraries).
struct GtkModuleArgs {
  // With `embedded_source` and `application_id` filled in.
  AppOptions options;
  std::string product_name;  // the title of a window that has none
  // The default window icon: 8-bit RGBA, rows top to bottom, in storage that outlives the app.
  int icon_width = 0;
  int icon_height = 0;
  std::string_view icon_rgba;
  // Where the module's log lines go.
  std::function<void(support::LogLevel, std::string_view message, support::LogFields fields)> log;
};

// The module's entry point, looked up by this name: opens the display on the calling thread
// (which must later run the loop); false, with `error` set, when GTK cannot start there.
inline constexpr const char* kGtkModuleEntry = "lumivane_gtk_make_app";
inline constexpr const char* kGtkModuleFile = "liblumivane_gtk.so";
using GtkModuleEntry = bool (*)(const GtkModuleArgs* args, AppHandle* app, std::string* error);

// Loads the module (beside the executable, else in the build directory) and makes the GTK
// application; none, with `error` set, when the module or the display is not available.
AppHandle load_gtk_app(const AppOptions& options, std::string& error);

}  // namespace lumivane::platform

/*
 * Finds the GTK module on disk, opens it with dlopen and asks its entry point for an application.
 * load_gtk_app gets the entry point from load_entry, which tries the paths of module_candidates in
 * order and remembers the outcome for the process. It then fills the gaps in the options, adds the
 * product name, icon and log function, and passes the lot across the module boundary.
 */
#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "appcontext/app_config.hpp"
#include "appcontext/window_icon.hpp"
#include "platform/gtk_module.hpp"
#include "support/log.hpp"

namespace lumivane::platform {

namespace {

namespace fs = std::filesystem;

// For an executable at /opt/x/bin/app this gives /opt/x/bin, then /opt/x/lib/lumivane; when the
// link cannot be read these two are left out.
std::vector<fs::path> module_candidates() {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    out.push_back(exe.parent_path() / kGtkModuleFile);
    out.push_back(exe.parent_path().parent_path() / "lib" / "lumivane" / kGtkModuleFile);
  }
#ifdef LUMIVANE_GTK_MODULE_DIR
  out.push_back(fs::path(LUMIVANE_GTK_MODULE_DIR) / kGtkModuleFile);
#endif
  return out;
}

// Loaded once and never unloaded: GTK and WebKit cannot be.
GtkModuleEntry load_entry(std::string& error) {
  static std::mutex mutex;
  static GtkModuleEntry entry = nullptr;
  static std::string load_error;
  std::lock_guard lk(mutex);
  // Failure is remembered as well as success, so later calls repeat the first error without
  // touching the disk.
  if (entry || !load_error.empty()) {
    error = load_error;
    return entry;
  }
  std::string tried;
  for (const fs::path& candidate : module_candidates()) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    // RTLD_NOW makes a missing library or symbol fail here, where the next candidate can still be
    // tried, not at a later call.
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      tried += (tried.empty() ? "" : "; ") + std::string(why ? why : candidate.string());
      continue;
    }
    entry = reinterpret_cast<GtkModuleEntry>(::dlsym(handle, kGtkModuleEntry));
    if (entry) return entry;
    tried += (tried.empty() ? "" : "; ") + candidate.string() + " has no entry point";
  }
  load_error = tried.empty() ? std::string(kGtkModuleFile) + " not found" : tried;
  error = load_error;
  return nullptr;
}

}  // namespace

AppHandle load_gtk_app(const AppOptions& options, std::string& error) {
  GtkModuleEntry entry = load_entry(error);
  if (!entry) return nullptr;
  GtkModuleArgs args;
  args.options = options;
  if (!args.options.embedded_source) args.options.embedded_source = dashboard_source();
  if (args.options.application_id.empty()) args.options.application_id = std::string(appcontext::kIdentifier);
  args.product_name = std::string(appcontext::kProductName);
  const appcontext::Icon icon = appcontext::default_window_icon();
  args.icon_width = icon.width;
  args.icon_height = icon.height;
  args.icon_rgba = icon.rgba;
  args.log = [](support::LogLevel level, std::string_view message, support::LogFields fields) {
    support::log(level, "lumivane::platform", message, fields);
  };
  AppHandle app;
  if (!entry(&args, &app, &error)) return nullptr;
  return app;
}

}  // namespace lumivane::platform

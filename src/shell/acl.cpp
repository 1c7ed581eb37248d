/*
 * Decides whether a page in a given window may call a given command. Fixed lists of commands and
 * one capability are expanded, on first use, into a table that maps each command to the grants
 * that permit it. A query then parses the page's URL into an origin, looks up the command and
 * compares origin and window label with its grants. What is not listed is refused. The lists, the
 * capability and the table are function-local statics, built once in order of need and read-only
 * afterwards.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "config/names.hpp"
#include "platform/platform.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace lumivane::shell::acl {

namespace {

// A manifest of the platform: its commands (each with an "allow-" permission) and its default
// set. Core parts are addressed "core:<part>:allow-<command>", plugins "<plugin>:allow-<command>".
struct PlatformManifest {
  std::string_view owner;   // "core:window", "opener"
  std::string_view plugin;  // "window", "opener"
  // Written with underscores here; permission identifiers use dashes, and dashed converts between
  // them.
  std::vector<std::string_view> commands;
  // The commands granted by "<owner>:default". One that is missing here needs an "allow-"
  // permission of its own.
  std::vector<std::string_view> defaults;
  // URL patterns that are added to the opener's allow list along with the default set.
  std::vector<std::string_view> default_scope_allow;
};

// The views point at string literals, so they stay valid for the life of the program.
const std::vector<PlatformManifest>& platform_manifests() {
  static const std::vector<PlatformManifest> m = [] {
    std::vector<PlatformManifest> out;
    // For parts whose default set is the full command list. It overwrites the defaults, which is
    // why its callers pass them empty.
    auto all = [](PlatformManifest p) {
      p.defaults = p.commands;
      return p;
    };
    out.push_back(all({"core:app",
                       "app",
                       {"bundle_type", "framework_version", "identifier", "name", "register_listener",
                        "remove_listener", "supports_multiple_windows", "version"},
                       {},
                       {}}));
    out.push_back(all({"core:event", "event", {"emit", "emit_to", "listen", "unlisten"}, {}, {}}));
    out.push_back(all({"core:image", "image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}, {}}));
    out.push_back(all({"core:menu",
                       "menu",
                       {"append",
                        "create_default",
                        "get",
                        "insert",
                        "is_checked",
                        "is_enabled",
                        "items",
                        "new",
                        "popup",
                        "prepend",
                        "remove",
                        "remove_at",
                        "set_accelerator",
                        "set_as_app_menu",
                        "set_as_help_menu_for_nsapp",
                        "set_as_window_menu",
                        "set_as_windows_menu_for_nsapp",
                        "set_checked",
                        "set_enabled",
                        "set_icon",
                        "set_text",
                        "text"},
                       {},
                       {}}));
    out.push_back(all({"core:path",
                       "path",
                       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                        "resolve_directory", "resolve_external_bin"},
                       {},
                       {}}));
    out.push_back(all({"core:resources", "resources", {"close"}, {}, {}}));
    out.push_back(all(
        {"core:tray",
         "tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
          "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
          "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible", "show_menu"},
         {},
         {}}));
    // The default set holds four of the ten commands. Creating, closing, moving, sizing or
    // focusing a webview takes a separate permission.
    out.push_back({"core:webview",
                   "webview",
                   {"create_webview", "create_webview_window", "get_all_webviews", "internal_toggle_devtools",
                    "set_webview_focus", "set_webview_position", "set_webview_size", "webview_close",
                    "webview_position", "webview_size"},
                   {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
                   {}});
    const std::vector<std::string_view> window_defaults{
        "activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"};
    // The same list serves as defaults and as the start of the commands. The loop below extends
    // the commands alone, so moving a name from there to the list above would grant it to whoever
    // holds "core:default".
    PlatformManifest window{"core:window", "window", window_defaults, window_defaults, {}};
    for (std::string_view extra : {"center",
                                   "close",
                                   "create",
                                   "destroy",
                                   "hide",
                                   "maximize",
                                   "minimize",
                                   "set_always_on_top",
                                   "set_decorations",
                                   "set_focus",
                                   "set_fullscreen",
                                   "set_position",
                                   "set_resizable",
                                   "set_size",
                                   "set_title",
                                   "show",
                                   "start_dragging",
                                   "start_resize_dragging",
                                   "toggle_maximize",
                                   "unmaximize",
                                   "unminimize"})
      window.commands.push_back(extra);
    out.push_back(std::move(window));
    // open_path is known but not in the default set, so "opener:default" does not grant it.
    out.push_back({"opener",
                   "opener",
                   {"open_path", "open_url", "reveal_item_in_dir"},
                   {"open_url", "reveal_item_in_dir"},
                   {"mailto:*", "tel:*", "http://*", "https://*"}});
    out.push_back(all({"process", "process", {"exit", "restart"}, {}, {}}));
    out.push_back(all({"updater", "updater", {"check", "download", "download_and_install", "install"}, {}, {}}));
    return out;
  }();
  return m;
}

// "set_focus" becomes "set-focus", the spelling used in permission identifiers.
std::string dashed(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The key of a platform command in the table: "window" and "set_focus" give
// "plugin:window|set_focus". App commands are stored under their bare name.
std::string address(std::string_view plugin, std::string_view command) {
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

// Uppercase letters are not accepted, in keeping with the exact comparison of hosts later on. A
// "*" is refused too, so a URL cannot carry a wildcard as its host.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '~' || c == '%';
}

bool pattern_matches(const OriginPattern& p, const Origin& o) {
  return p.scheme == o.scheme && p.host == o.host && (p.any_port || !o.port);
}

// A grant with a remote pattern serves only pages that are not local, and one without a pattern
// serves only local pages. Either way the window's label must be in the grant's list.
bool grant_matches(const Grant& g, const std::optional<Origin>& origin, bool local, std::string_view label) {
  if (g.remote) {
    if (local || !origin || !pattern_matches(*g.remote, *origin)) return false;
  } else if (!local) {
    return false;
  }
  return std::find(g.windows.begin(), g.windows.end(), label) != g.windows.end();
}

}  // namespace

// The one list of the app's own commands. Both app_manifest and capability walk it, so a name
// added here gets its permissions and is also granted to every window and origin of the
// capability.
const std::vector<std::string_view>& app_commands() {
  static const std::vector<std::string_view> names{"boot_complete",
                                                   "dashboard_url",
                                                   "direct_distribution",
                                                   "exit_app",
                                                   "finish_boot",
                                                   "get_api_base",
                                                   "get_api_port",
                                                   "get_app_settings",
                                                   "get_boot_stage",
                                                   "open_in_app",
                                                   "open_in_browser",
                                                   "save_app_settings",
                                                   "save_window_size",
                                                   "tray_menu_exit",
                                                   "tray_menu_hide",
                                                   "tray_menu_open_app",
                                                   "tray_menu_open_browser",
                                                   "tray_menu_open_page",
                                                   "tray_menu_open_settings",
                                                   "trust_local_certificate"};
  return names;
}

// Each command yields a pair: "exit_app" gives "allow-exit-app", which lists it as allowed, and
// "deny-exit-app", which lists it as denied.
const std::vector<Permission>& app_manifest() {
  static const std::vector<Permission> m = [] {
    std::vector<Permission> out;
    for (std::string_view c : app_commands()) {
      out.push_back({"allow-" + dashed(c), {std::string(c)}, {}});
      out.push_back({"deny-" + dashed(c), {}, {std::string(c)}});
    }
    return out;
  }();
  return m;
}

std::string OriginPattern::text() const { return scheme + "://" + host + (any_port ? ":*" : ""); }

// The single capability: three windows, local pages and a set of remote origins, all sharing the
// same permissions. A permission added here therefore reaches all of them.
const Capability& capability() {
  static const Capability c = [] {
    Capability cap;
    cap.identifier = "default";
    cap.windows = {std::string(platform::kMainWindow), std::string(platform::kSplashWindow),
                   std::string(platform::kTrayMenuWindow)};
    cap.local = true;
    const std::string own_localhost(config::kDefaultPublicHostname);
    const std::string own_local(config::kAppLocalHostname);
    // Loopback names are accepted on any port, over http and https, which makes four patterns.
    for (const std::string& host : {std::string("localhost"), std::string("127.0.0.1")}) {
      cap.remote.push_back({"http", host, true});
      cap.remote.push_back({"https", host, true});
    }
    // The app's own host names get four patterns each, with and without a free port, which brings
    // the total to twelve.
    for (const std::string& host : {own_localhost, own_local}) {
      cap.remote.push_back({"http", host, false});
      cap.remote.push_back({"https", host, false});
      cap.remote.push_back({"http", host, true});
      cap.remote.push_back({"https", host, true});
    }
    for (std::string_view c : app_commands()) cap.permissions.push_back("allow-" + dashed(c));
    for (std::string_view set : {"core:default", "opener:default", "process:default", "updater:default"})
      cap.permissions.emplace_back(set);
    // None of these is in the window defaults, so "core:default" alone would not grant them.
    for (std::string_view w : {"close", "hide", "set_focus", "set_position", "set_size", "show", "start_dragging"})
      cap.permissions.push_back("core:window:allow-" + dashed(w));
    cap.permissions.emplace_back("core:webview:allow-create-webview-window");
    return cap;
  }();
  return c;
}

// Expands permission identifiers into commands and attaches the grants. An identifier that matches
// no manifest adds nothing and raises no error, so a misspelt one shows up only as a refused
// command.
const ResolvedTable& table() {
  static const ResolvedTable t = [] {
    const Capability& cap = capability();
    std::vector<Grant> grants;
    // One grant for local pages and one for each of the twelve patterns make thirteen, each naming
    // the same three windows.
    if (cap.local) grants.push_back({std::nullopt, cap.windows});
    for (const OriginPattern& p : cap.remote) grants.push_back({p, cap.windows});

    ResolvedTable out;
    // A set, because the same command may be reached through more than one identifier.
    std::set<std::string> commands;
    for (const std::string& id : cap.permissions) {
      for (const Permission& p : app_manifest())
        if (p.identifier == id) commands.insert(p.allow.begin(), p.allow.end());
      for (const PlatformManifest& m : platform_manifests()) {
        // "core:default" stands for the default sets of all owners starting with "core:", while
        // "opener:default" matches its own manifest only and also brings in that manifest's URL
        // patterns.
        if (id == std::string(m.owner) + ":default" || (m.owner.starts_with("core:") && id == "core:default")) {
          for (std::string_view c : m.defaults) commands.insert(address(m.plugin, c));
          for (std::string_view s : m.default_scope_allow) out.opener_allow.emplace_back(s);
          continue;
        }
        // For "core:window:allow-set-focus" the prefix is "core:window:allow-", and the command
        // whose dashed name completes it is set_focus, which is stored as
        // "plugin:window|set_focus".
        const std::string prefix = std::string(m.owner) + ":allow-";
        if (!id.starts_with(prefix)) continue;
        for (std::string_view c : m.commands)
          if (prefix + dashed(c) == id) commands.insert(address(m.plugin, c));
      }
    }
    for (const std::string& c : commands) out.allowed.emplace(c, grants);
    return out;
  }();
  return t;
}

std::optional<Origin> parse_origin(std::string_view url) {
  std::optional<support::Origin> o = support::origin_of(url);
  if (!o) return std::nullopt;
  // A bracketed IPv6 address contains colons and brackets, which host_char would refuse, so it
  // skips the check.
  if (!o->host.starts_with('[')) {
    for (char c : o->host)
      if (!host_char(c)) return std::nullopt;
  }
  Origin out{std::move(o->scheme), std::move(o->host), std::nullopt};
  // Reads the scheme from `out`, since the one in `o` has just been moved from.
  if (o->port != support::default_port(out.scheme)) out.port = o->port;
  return out;
}

// A URL that cannot be parsed is neither local nor able to match a remote pattern, so no grant
// fits and the call is refused.
bool allowed(std::string_view command, std::string_view label, std::string_view url) {
  const std::optional<Origin> origin = parse_origin(url);
  // The scheme alone makes a page local; its host is not compared.
  const bool local = origin && origin->scheme == config::kWebviewScheme;
  const ResolvedTable& t = table();
  // Denials are looked up first, so a matching one wins over any allowing grant.
  if (auto d = t.denied.find(command); d != t.denied.end()) {
    for (const Grant& g : d->second)
      if (grant_matches(g, origin, local, label)) return false;
  }
  // A command that no permission names has no entry and is refused for every page.
  auto a = t.allowed.find(command);
  if (a == t.allowed.end()) return false;
  for (const Grant& g : a->second)
    if (grant_matches(g, origin, local, label)) return true;
  return false;
}

}  // namespace lumivane::shell::acl

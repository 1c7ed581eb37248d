#pragma once
// The permission set: which command a page may call, from which window and from which page
// origin. Fixed at build time: the application's own command manifest, the platform's
// manifests (core parts and the opener, process and updater plugins), one capability, and the
// table resolved from them that every call is checked against.
//
// Platform commands are named "plugin:<plugin>|<command>" ("plugin:window|inner_size"); the
// application's own commands by their bare name.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane::shell::acl {

// The application's own commands, in the manifest's (alphabetical) order.
const std::vector<std::string_view>& app_commands();

struct Permission {
  std::string identifier;  // "allow-get-api-base"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// `__app-acl__`: one allow and one deny permission per own command.
const std::vector<Permission>& app_manifest();

// A remote origin pattern: scheme and host compared as equal texts; the port any ("*") or none
// (only a URL without an explicit port matches; URL parsers drop the scheme's default port).
struct OriginPattern {
  std::string scheme;
  std::string host;
  bool any_port = false;
  std::string text() const;  // "http://localhost:*"
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local = true;
  std::vector<OriginPattern> remote;  // in order
  std::vector<std::string> permissions;
};

const Capability& capability();

// A grant of a command: from local pages (the application's own scheme) or from pages of one
// remote origin pattern, to the windows listed.
struct Grant {
  std::optional<OriginPattern> remote;  // none: local
  std::vector<std::string> windows;
};

struct ResolvedTable {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  // The opener's global scope: URL patterns it may open.
  std::vector<std::string> opener_allow;
};

// Resolved once from the manifests and the capability.
const ResolvedTable& table();

// A page address split as the check needs it: scheme and host in lower case, the explicit port
// (none when absent or the scheme's default). None for text that is not scheme "://"
// authority followed by "/", "?", "#" or the end.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
};
std::optional<Origin> parse_origin(std::string_view url);

// Whether a page of window `label` at `url` may call `command` by the resolved table.
bool allowed(std::string_view command, std::string_view label, std::string_view url);

}  // namespace lumivane::shell::acl

#pragma once
// What the application is, fixed at build time: its identity, its icons and the updater's
// configuration. The version has one source, the repository's VERSION file, which CMake reads
// (LUMIVANE_VERSION here) and the dashboard build reads too.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane::appcontext {

inline constexpr std::string_view kProductName = "Lumivane";
inline constexpr std::string_view kVersion = LUMIVANE_VERSION;
// The application id: the desktop session knows the running instance by it.
inline constexpr std::string_view kIdentifier = "com.kestrelmoor.lumivane";
inline constexpr std::string_view kPackageName = "lumivane";
inline constexpr std::string_view kDescription = "Local LLM ops panel for Ollama and LM Studio";
inline constexpr std::string_view kAuthors = "Kestrelmoor";
// Where a development build takes its pages from when there is no dashboard build.
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";
// The application's icon files (icons/ in the source tree); the first is the window icon.
inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// kVersion parsed; the build checks its form, so this cannot fail.
SemanticVersion version();

// The updater's configuration. The update host and the signature key are build settings
// (LUMIVANE_UPDATE_HOST, LUMIVANE_UPDATE_PUBKEY); without them the updater has no endpoint and
// is not active.
struct UpdaterConfig {
  bool active = false;
  bool dialog = false;
  std::vector<std::string> endpoints;  // "https://<host>/lumivane/releases/latest.json"
  std::string pubkey;                  // Base64 of a minisign public-key file
};

const UpdaterConfig& updater();
// The updater object as JSON, keys in the order "active", "dialog", "endpoints", "pubkey".
std::string updater_json();

}  // namespace lumivane::appcontext

#pragma once
// The settings file: where it lives, loading with fallback to defaults, atomic saving with
// owner-only permissions, the API token and the canonical form of provider URLs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "support/result.hpp"

namespace lumivane::config {

// Directory holding settings.json, install_id and certs/: $XDG_CONFIG_HOME/lumivane, else
// ~/.config/lumivane, else "lumivane" under the current directory when no home is known.
std::filesystem::path settings_dir();
std::filesystem::path settings_path();

// The largest settings file that is read; a larger one counts as unreadable.
inline constexpr std::uint64_t kMaxSettingsFile = 16 << 20;

// Reads the settings file; any problem gives the default settings, and a file that exists but
// cannot be used is moved aside by the next save (a file over kMaxSettingsFile also logs one
// WARN). A file with an empty API token is written back with a new one. Never fails.
Settings load_settings();

// Writes a copy of `settings` (token filled in, URLs normalised) and returns that copy, or
// the file system's error text. The write is atomic: a temporary file in the same directory
// (mode 0600) renamed over settings.json, so concurrent saves leave one whole file.
support::Result<Settings> save_settings(const Settings& settings);

// Removes what a save cut short by a crash left behind: the temporary files
// settings.json.tmp-* beside settings.json (they may hold the API token). For the start,
// before anything saves; settings.json itself and the .bad- copies are left alone.
void remove_stale_save_files();

void ensure_api_token(Settings& settings);
void normalize_provider_urls(Settings& settings);
std::string normalize_base_url(std::string_view url);

// Creates `dir` and any missing parents with mode 0700 (existing ones are left alone).
// Returns an error text, empty on success.
std::string create_private_dirs(const std::filesystem::path& dir);

// For the start: creates the settings folder as create_private_dirs does and makes an existing
// one owner-only (0700) too, since it holds the tokens. Returns an error text, empty on success.
std::string make_settings_dir_private();

// An exclusive hold on the settings folder for the life of the process: flock on
// "lumivane.lock" in it (opened close-on-exec, so a restart takes it anew). Two processes on
// one folder would overwrite each other's saves. The hold ends with the object (or the process).
class SettingsDirLock {
 public:
  enum class Outcome {
    Held,    // this process holds the folder
    Busy,    // another process holds it
    Failed,  // the lock file could not be opened or locked (error() says why)
  };

  // Never blocks.
  static SettingsDirLock take(const std::filesystem::path& dir);

  SettingsDirLock(SettingsDirLock&& other) noexcept;
  SettingsDirLock& operator=(SettingsDirLock&&) = delete;
  SettingsDirLock(const SettingsDirLock&) = delete;
  ~SettingsDirLock();

  Outcome outcome() const { return outcome_; }
  const std::string& error() const { return error_; }

 private:
  SettingsDirLock(int fd, Outcome outcome, std::string error) : fd_(fd), outcome_(outcome), error_(std::move(error)) {}
  int fd_ = -1;
  Outcome outcome_;
  std::string error_;
};

// The lock file's name in the settings folder.
inline constexpr std::string_view kSettingsLockFile = "lumivane.lock";

}  // namespace lumivane::config

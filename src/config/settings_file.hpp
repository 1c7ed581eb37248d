#pragma once
// The settings file: where it lives, loading with fallback to defaults, atomic saving with
// owner-only permissions, the API token and the canonical form of provider URLs.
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

// Reads the settings file; any problem gives the default settings. A file with an empty
// API token is written back with a new one. Never fails.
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

}  // namespace lumivane::config

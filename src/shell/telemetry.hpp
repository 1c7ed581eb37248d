#pragma once
// Usage telemetry: the install identifier kept beside the settings file and the one
// `Telemetry` object of the process. Only what start-up needs lives here so far: the sender
// itself (events, heartbeat, page views) builds on this object.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumivane::shell::telemetry {

// The file name of the install identifier, in the settings directory.
inline constexpr std::string_view kInstallIdFile = "install_id";

// `config::settings_path()` with its file name replaced by "install_id".
std::filesystem::path install_id_path();

// A UUID in any of its four text forms (hyphenated, 32 hex digits, hyphenated in braces,
// "urn:uuid:" and hyphenated; hex digits of either case), as lower-case hyphenated text.
// None when `text` is none of these.
std::optional<std::string> parse_uuid(std::string_view text);

// Reads the identifier from `path` (white space around it ignored, any UUID form); when the
// file is missing, unreadable or holds no UUID, makes a new random one and writes it there
// (36 characters, no line end; the directory made owner-only like the settings directory,
// the file 0600). Failures to write are ignored: the new identifier is used for this run.
std::string load_or_create_install_id(const std::filesystem::path& path);

class Telemetry {
 public:
  explicit Telemetry(std::string install_id);

  const std::string& install_id() const { return install_id_; }
  const std::string& version() const { return version_; }

 private:
  std::string install_id_;
  std::string version_;
};

using SharedTelemetry = std::shared_ptr<Telemetry>;

}  // namespace lumivane::shell::telemetry

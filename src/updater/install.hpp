#pragma once
// Where the application is installed and how a new tree replaces it.
//
// The install tree is the directory that holds the executable (and the desktop module and the
// dashboard files beside it). An update replaces it whole and removes the old one, so only a
// directory that is ours alone may be one: it holds the marker file `lumivane.install`, which
// every release archive carries. An executable elsewhere (in ~/.local/bin among the user's
// other programs) is never updated in place.
//
// Its path is taken once at start-up: after an update has swapped the trees, /proc/self/exe
// names the old, removed file, while the path taken at start-up names the new executable,
// which is what a restart must run.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace lumivane::updater {

// The marker file of an install tree.
inline constexpr std::string_view kInstallMarker = "lumivane.install";
// The desktop module the executable loads from beside itself (platform/gtk_module.hpp): a tree
// without it would restart with no windows.
inline constexpr std::string_view kDesktopModule = "liblumivane_gtk.so";

struct InstallLocation {
  std::filesystem::path executable;  // absolute, links resolved
  std::filesystem::path tree() const { return executable.parent_path(); }
};

// The running executable's location now (/proc/self/exe, resolved).
support::Result<InstallLocation> running_location();

// Records the running executable's location; call once at start-up, before any update.
void record_startup_location();
// The location recorded at start-up; none before record_startup_location() or when it failed.
const std::optional<InstallLocation>& startup_location();

// Whether `tree` is an install tree (holds the marker as a regular file); the error says
// "not an install tree: <tree>".
support::Result<void> check_install_tree(const std::filesystem::path& tree);

// A scratch directory beside the install tree ("<parent>/.<tree name>.update-XXXXXX") that
// holds the downloaded archive and the unpacked new tree; removed with everything in it when
// the object goes. Being beside the tree puts it on the same file system, which the swap needs.
class Staging {
 public:
  // Fails with a clear text when the tree's parent directory is not writable.
  static support::Result<Staging> create(const InstallLocation& location);
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  ~Staging();

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path archive() const { return dir_ / "archive.tar"; }
  std::filesystem::path tree() const { return dir_ / "tree"; }

 private:
  explicit Staging(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// Puts the unpacked tree of `staging` in the place of the install tree in one step
// (renameat2 with RENAME_EXCHANGE), after checking that the install tree is still one and
// that the new tree holds the executable under the same name, the desktop module and the
// marker; the old tree then sits in the staging directory and goes with it. On failure the
// install tree is as it was.
support::Result<void> swap_in(const InstallLocation& location, const Staging& staging);

}  // namespace lumivane::updater

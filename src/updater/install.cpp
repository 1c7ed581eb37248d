/*
 * Finds the running executable, prepares a scratch directory beside its tree and exchanges the two
 * trees. The location is recorded at start-up; later Staging::create makes room for the new tree,
 * and swap_in checks and exchanges it once it is filled. The Staging object must outlive the swap,
 * as its destructor then deletes the old tree.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace lumivane::updater {

namespace fs = std::filesystem;

namespace {

// Built on first use. No lock guards it, so the recording must be done before other threads read
// it.
std::optional<InstallLocation>& startup_slot() {
  static std::optional<InstallLocation> slot;
  return slot;
}

// Both names stay taken throughout: there is no moment without an install tree.
int exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

}  // namespace

support::Result<InstallLocation> running_location() {
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return support::fail("cannot find the running executable: " + ec.message());
  return InstallLocation{exe};
}

void record_startup_location() {
  auto location = running_location();
  // A failure is dropped here and leaves the slot empty, which startup_location shows to its
  // callers.
  if (location) startup_slot() = std::move(*location);
}

const std::optional<InstallLocation>& startup_location() { return startup_slot(); }

support::Result<void> check_install_tree(const fs::path& tree) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link with the marker's name does not count.
  if (::lstat((tree / kInstallMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return support::fail("not an install tree: " + tree.string());
  return {};
}

support::Result<Staging> Staging::create(const InstallLocation& location) {
  const fs::path tree = location.tree();
  const fs::path parent = tree.parent_path();
  // An executable directly in "/" has "/" as both tree and parent, and nothing can be placed
  // beside that.
  if (tree.empty() || parent.empty() || tree == parent)
    return support::fail("the install tree " + tree.string() + " cannot be replaced");
  std::string templ = (parent / ("." + tree.filename().string() + ".update-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X characters, so templ holds the real path afterwards.
  if (::mkdtemp(templ.data()) == nullptr)
    return support::fail("the install tree's directory " + parent.string() +
                         " is not writable: " + std::strerror(errno));
  // The object owns the directory from here on, so a failure below removes it again.
  Staging staging{fs::path(templ)};
  if (::mkdir(staging.tree().c_str(), 0755) != 0)
    return support::fail("cannot create the new tree in " + parent.string() + ": " + std::strerror(errno));
  return staging;
}

// A moved-from path has unspecified contents. Without the clear, the destructor of the source
// could delete the directory now in use.
Staging::Staging(Staging&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }

Staging::~Staging() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

support::Result<void> swap_in(const InstallLocation& location, const Staging& staging) {
  if (auto ours = check_install_tree(location.tree()); !ours) return ours;
  const fs::path fresh = staging.tree() / location.executable.filename();
  struct stat st {};
  if (::lstat(fresh.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return support::fail("the update archive holds no executable " + location.executable.filename().string());
  for (const std::string_view name : {kDesktopModule, kInstallMarker}) {
    if (::lstat((staging.tree() / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return support::fail("the update archive holds no " + std::string(name));
  }
  // The tree takes the old tree's permissions (mkdtemp made it owner-only).
  struct stat old {};
  // Done before the exchange, so the new tree appears with its final permissions. A failure here
  // does not stop the update.
  if (::stat(location.tree().c_str(), &old) == 0) (void)::chmod(staging.tree().c_str(), old.st_mode & 07777);
  // Exchanging swaps what the names refer to: afterwards staging.tree() is the old tree.
  if (exchange(staging.tree(), location.tree()) != 0)
    return support::fail("cannot replace the install tree " + location.tree().string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace lumivane::updater

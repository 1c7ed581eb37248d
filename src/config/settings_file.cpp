/*
 * Turns settings.json into a Settings record and back, and looks after the folder around it. When
 * load_settings meets a file that cannot be read, is not UTF-8 or does not parse, it answers with
 * the defaults and notes the path; the next save_settings uses that note to rename the old file
 * before writing the new one. Loading a usable file and saving both fill in the token and
 * normalise the URLs. File system errors travel as text, an empty string meaning success.
 * SettingsDirLock::take creates no folder, so the folder has to exist first.
 */
#include "config/settings_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "json/source.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace lumivane::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "lumivane::config";

// A settings file that existed but could not be used at load time; it is moved aside by
// the first save instead of being overwritten.
std::mutex g_unusable_mutex;
// Set by remember_unusable and cleared by keep_unusable_aside, both under g_unusable_mutex; empty
// means the next save has nothing to move.
std::optional<fs::path> g_unusable_file;

// A save writes settings.json.tmp-<uuid> and renames it over settings.json.
constexpr std::string_view kTempInfix = ".tmp-";

std::string os_error(int err) { return std::strerror(err); }

std::optional<std::string> home_dir() {
  // An empty HOME counts as unset, so the password database is asked next.
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

enum class ReadOutcome { Read, Unreadable, TooLarge };

// The whole regular file at `path`, up to kMaxSettingsFile bytes (also when it grows while read).
ReadOutcome read_whole_file(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadOutcome::Unreadable;
  struct stat st {};
  // Checked on the open descriptor, not the path, so the file tested is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadOutcome::Unreadable;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsFile) {
    ::close(fd);
    return ReadOutcome::TooLarge;
  }
  out.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return ReadOutcome::Unreadable;
    }
    if (n == 0) break;
    // Tested before appending, so `out` never passes the limit: 16777216 bytes in total are
    // accepted, one more gives TooLarge.
    if (out.size() + static_cast<std::size_t>(n) > kMaxSettingsFile) {
      ::close(fd);
      return ReadOutcome::TooLarge;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::Read;
}

void remember_unusable(const fs::path& path) {
  std::lock_guard lock(g_unusable_mutex);
  g_unusable_file = path;
}

// Moves a settings file that could not be read aside (settings.json.bad-<UTC time>) before
// it is replaced, so nothing of the user's is lost silently.
void keep_unusable_aside(const fs::path& path) {
  // Held through the rename: a second save waits here, then finds the note cleared. Otherwise it
  // could write its new file first and have that one moved aside.
  std::lock_guard lock(g_unusable_mutex);
  if (!g_unusable_file || *g_unusable_file != path) return;
  g_unusable_file.reset();
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  fs::path kept = path;
  kept += std::string(".bad-") + stamp;
  // Rename would replace an existing target, so a stamp already taken within the same second gets
  // "-2", then "-3" and so on.
  for (int n = 2; fs::exists(kept, ec); ++n) {
    kept = path;
    kept += std::string(".bad-") + stamp + "-" + std::to_string(n);
  }
  if (::rename(path.c_str(), kept.c_str()) == 0) {
    support::log_warn(kLogTarget, "unreadable settings file kept aside", {{"file", kept.string()}});
  }
}

std::string write_file_atomically(const fs::path& path, std::string_view text) {
  fs::path tmp = path;
  tmp += std::string(kTempInfix) + support::new_uuid_v4();
  // The temporary file sits beside the target because rename cannot cross file systems; O_EXCL
  // refuses a name that already exists.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  std::size_t off = 0;
  // One write may take only part of the text, so `off` carries the position into the next round.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return os_error(err);
    }
    off += static_cast<std::size_t>(n);
  }
  // The umask may have narrowed the mode given to open, so it is set again. The fsync comes before
  // the rename, so the final name is not given to data that has yet to reach the disk.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return os_error(err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return os_error(err);
  }
  return {};
}

}  // namespace

fs::path settings_dir() {
  // A relative XDG_CONFIG_HOME is ignored, as it would make the folder depend on the current
  // directory.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute())
    return fs::path(x) / "lumivane";
  if (auto home = home_dir()) return fs::path(*home) / ".config" / "lumivane";
  return fs::path("lumivane");
}

fs::path settings_path() { return settings_dir() / "settings.json"; }

std::string create_private_dirs(const fs::path& dir) {
  // Ends the recursion for relative paths: the parent of "lumivane" is the empty path.
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return os_error(EEXIST);
  }
  // The root is its own parent path, so the comparison stops the climb there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::string err = create_private_dirs(dir.parent_path());
    if (!err.empty()) return err;
  }
  // EEXIST is accepted because another process may create the folder between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

std::string make_settings_dir_private() {
  const fs::path dir = settings_dir();
  if (std::string err = create_private_dirs(dir); !err.empty()) return err;
  if (::chmod(dir.c_str(), 0700) != 0) return os_error(errno);
  return {};
}

SettingsDirLock SettingsDirLock::take(const fs::path& dir) {
  const fs::path file = dir / kSettingsLockFile;
  // No O_EXCL: the file stays after a run, and only the flock on it tells whether the folder is
  // held. O_NOFOLLOW makes the open fail if the name is a symbolic link.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SettingsDirLock(-1, Outcome::Failed, "cannot open " + file.string() + ": " + os_error(errno));
  int rc = 0;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  // The descriptor now belongs to the returned object; the other outcomes carry -1 and own
  // nothing.
  if (rc == 0) return SettingsDirLock(fd, Outcome::Held, {});
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return SettingsDirLock(-1, Outcome::Busy, {});
  return SettingsDirLock(-1, Outcome::Failed, "cannot lock " + file.string() + ": " + os_error(err));
}

SettingsDirLock::SettingsDirLock(SettingsDirLock&& other) noexcept
    : fd_(other.fd_), outcome_(other.outcome_), error_(std::move(other.error_)) {
  // Without this the moved-from object's destructor would close the descriptor and end the hold.
  other.fd_ = -1;
}

SettingsDirLock::~SettingsDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

Settings load_settings() {
  const fs::path path = settings_path();
  struct stat st {};
  // No note is made here, so the next save moves nothing aside. These defaults still have an empty
  // API token; save_settings fills it in on its own copy.
  if (::stat(path.c_str(), &st) != 0) return Settings::defaults();
  std::string text;
  const ReadOutcome read = read_whole_file(path, text);
  if (read == ReadOutcome::TooLarge)
    support::log_warn(kLogTarget, "the settings file is larger than 16 MiB; using the default settings",
                      {{"file", path.string()}});
  if (read != ReadOutcome::Read || !support::is_valid_utf8(text)) {
    remember_unusable(path);
    return Settings::defaults();
  }
  Settings settings;
  try {
    settings = settings_from_text(text);
  } catch (const json::ReadError&) {
    remember_unusable(path);
    return Settings::defaults();
  }
  // Must be read before ensure_api_token, which leaves no trace of whether the token was new.
  const bool token_was_empty = settings.api_token.empty();
  ensure_api_token(settings);
  normalize_provider_urls(settings);
  // The token is already set, so the save writes this same one. A failed save is ignored and the
  // caller still gets usable settings.
  if (token_was_empty) (void)save_settings(settings);
  return settings;
}

void remove_stale_save_files() {
  const fs::path path = settings_path();
  const std::string prefix = path.filename().string() + std::string(kTempInfix);
  std::vector<fs::path> stale;
  std::error_code ec;
  // Names are collected first and removed afterwards, so the folder does not change under the
  // iterator. The error_code forms do not throw; an error just ends the listing.
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    // Only regular files, as a save makes them; a link of that name is not followed or removed.
    std::error_code status_ec;
    if (it->path().filename().string().starts_with(prefix) && fs::is_regular_file(it->symlink_status(status_ec)))
      stale.push_back(it->path());
  }
  for (const fs::path& file : stale) {
    if (::unlink(file.c_str()) != 0) {
      const std::string error = os_error(errno);
      support::log_warn(kLogTarget, "could not remove a temporary settings file",
                        {{"file", file.string()}, {"error", error}});
      continue;
    }
    support::log_info(kLogTarget, "removed a temporary settings file left by an interrupted save",
                      {{"file", file.string()}});
  }
}

support::Result<Settings> save_settings(const Settings& settings) {
  // The caller's record stays as it was; the returned copy is what the file now holds.
  Settings copy = settings;
  ensure_api_token(copy);
  normalize_provider_urls(copy);
  const fs::path path = settings_path();
  if (std::string err = create_private_dirs(path.parent_path()); !err.empty()) return support::fail(std::move(err));
  // Built before the old file is touched, so an exception here leaves settings.json in place.
  std::string text = settings_to_file_text(copy);
  keep_unusable_aside(path);
  if (std::string err = write_file_atomically(path, text); !err.empty()) return support::fail(std::move(err));
  return copy;
}

void ensure_api_token(Settings& settings) {
  if (settings.api_token.empty()) settings.api_token = support::new_uuid_v4();
}

void normalize_provider_urls(Settings& settings) {
  settings.ollama_url = normalize_base_url(settings.ollama_url);
  settings.lmstudio_url = normalize_base_url(settings.lmstudio_url);
  for (auto& p : settings.custom_providers) p.url = normalize_base_url(p.url);
}

namespace {

// "http" or "https" directly followed by ':' or '/': the scheme with its separators
// repaired, or nullopt when nothing is left after them.
std::optional<std::string> repair_scheme(std::string_view text, std::string_view scheme) {
  if (!text.starts_with(scheme) || text.size() == scheme.size()) return std::nullopt;
  char next = text[scheme.size()];
  if (next != ':' && next != '/') return std::nullopt;
  std::string_view rest = text.substr(scheme.size());
  while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(scheme) + "://" + std::string(rest);
}

}  // namespace

std::string normalize_base_url(std::string_view url) {
  std::string text = support::trim_unicode_whitespace(url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) return {};
  if (text.starts_with("http://") || text.starts_with("https://")) return text;
  if (text.starts_with("https") && text.size() > 5 && (text[5] == ':' || text[5] == '/')) {
    if (auto r = repair_scheme(text, "https")) return *r;
  } else if (auto r = repair_scheme(text, "http")) {
    return *r;
  }
  if (text.find("://") != std::string::npos) return text;
  return "http://" + text;
}

}  // namespace lumivane::config

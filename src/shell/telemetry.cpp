#include "shell/telemetry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "config/settings_file.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace lumivane::shell::telemetry {

namespace fs = std::filesystem;

fs::path install_id_path() {
  fs::path p = config::settings_path();
  p.replace_filename(std::string(kInstallIdFile));
  return p;
}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 32 hex digits as 8-4-4-4-12.
std::string hyphenate(std::string_view hex32) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(support::to_lower_ascii(hex32[i]));
  }
  return out;
}

std::optional<std::string> parse_hyphenated(std::string_view t) {
  if (t.size() != 36) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
    } else {
      if (!is_hex(t[i])) return std::nullopt;
      hex.push_back(t[i]);
    }
  }
  return hyphenate(hex);
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

void write_private_file(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::optional<std::string> parse_uuid(std::string_view t) {
  if (t.size() == 32) {
    for (char c : t) {
      if (!is_hex(c)) return std::nullopt;
    }
    return hyphenate(t);
  }
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return parse_hyphenated(t.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  if (t.size() == urn.size() + 36 && t.starts_with(urn)) return parse_hyphenated(t.substr(urn.size()));
  return parse_hyphenated(t);
}

std::string load_or_create_install_id(const fs::path& path) {
  std::string text;
  if (read_file(path, text) && support::is_valid_utf8(text)) {
    if (auto id = parse_uuid(support::trim_unicode(text))) return *id;
  }
  std::string id = support::new_uuid_v4();
  if (path.has_parent_path()) (void)config::create_private_dirs(path.parent_path());
  write_private_file(path, id);
  return id;
}

Telemetry::Telemetry(std::string install_id) : install_id_(std::move(install_id)), version_(LUMIVANE_VERSION) {}

}  // namespace lumivane::shell::telemetry

/*
 * Copies large response bodies into sealed memfds and keeps the latest few for reuse. An entry
 * holds its body weakly and its file shared, so a file dropped here stays open while a sender
 * still holds it.
 */
#include "web/body_files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lumivane::web::transport {

BodyFile::~BodyFile() { ::close(fd_); }

namespace {

// A sealed memfd with a copy of `text`; -1 when it cannot be made.
int make_file(const std::string& text) {
  const int fd = ::memfd_create("lumivane-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(n);
  }
  // Sealed only after the copy, as the write seal would refuse it.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::shared_ptr<const BodyFile> BodyFiles::file_for(const std::shared_ptr<const std::string>& body) {
  if (!body || body->size() < kMinSize) return nullptr;
  // Done first, so that dead entries do not push out a live one below.
  std::erase_if(entries_, [](const Entry& e) { return e.body.expired(); });
  for (const Entry& e : entries_)
    if (e.body.lock() == body) return e.file;
  const int fd = make_file(*body);
  if (fd < 0) return nullptr;
  // Reuse does not reorder entries, so the one made first goes.
  if (entries_.size() >= kMaxFiles) entries_.erase(entries_.begin());
  auto file = std::make_shared<const BodyFile>(fd, body->size());
  entries_.push_back(Entry{body, file});
  return file;
}

}  // namespace lumivane::web::transport

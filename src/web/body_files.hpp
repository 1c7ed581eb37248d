#pragma once
// Inside the server's transport: in-memory files that mirror large shared response bodies, so a
// plain TCP connection can send such a body with sendfile (the kernel takes the file's pages
// instead of copying the bytes from our memory on every answer).
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace lumivane::web::transport {

// A sealed memfd holding a copy of one body; closed when the last sender lets go of it.
class BodyFile {
 public:
  BodyFile(int fd, std::size_t size) : fd_(fd), size_(size) {}
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile();

  int fd() const { return fd_; }
  std::size_t size() const { return size_; }

 private:
  int fd_;
  std::size_t size_;
};

// The files of the shared bodies sent lately, one per body, found by the body's identity (a
// shared body never changes while it is shared). Made on the first answer that sends a body,
// dropped once the body is gone. Runtime thread only.
class BodyFiles {
 public:
  // Smaller bodies are cheaper to copy than to mirror.
  static constexpr std::size_t kMinSize = 64 * 1024;
  // Files kept at once (each holds a descriptor and a copy of its body).
  static constexpr std::size_t kMaxFiles = 4;

  // The file mirroring `body`, made when missing; null when the body is small or no file can
  // be made (the caller sends from memory then).
  std::shared_ptr<const BodyFile> file_for(const std::shared_ptr<const std::string>& body);

 private:
  struct Entry {
    std::weak_ptr<const std::string> body;
    std::shared_ptr<const BodyFile> file;
  };
  std::vector<Entry> entries_;
};

}  // namespace lumivane::web::transport

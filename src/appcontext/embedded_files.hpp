#pragma once
// The dashboard's built files, carried inside the executable: a read-only table from path
// ("/index.html", "/_app/immutable/...") to Brotli-compressed bytes, made at build time from
// ui/build (empty when there was no dashboard build). Entries are decompressed on each lookup.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace lumivane::appcontext {

struct EmbeddedFile {
  std::string_view path;        // begins with "/"
  std::string_view compressed;  // Brotli
  std::size_t size = 0;         // decompressed
};

// Entries sorted by path, unique.
class FileTable {
 public:
  constexpr FileTable() = default;
  constexpr explicit FileTable(std::span<const EmbeddedFile> entries) : entries_(entries) {}

  std::span<const EmbeddedFile> entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // The entry with exactly this path.
  const EmbeddedFile* find(std::string_view path) const;

 private:
  std::span<const EmbeddedFile> entries_;
};

// The dashboard build of this executable.
FileTable dashboard_files();

// The bytes of an entry.
support::Result<std::string> decompress(const EmbeddedFile& file);

// The media type for a file name's extension ("text/html; charset=utf-8", "image/png", ...);
// "application/octet-stream" for an unknown one.
std::string_view content_type_for(std::string_view path);

struct Asset {
  std::string path;  // the entry that answered
  std::string bytes;
  std::string_view content_type;
};

// Answers a request path: the entry P, else P + ".html", else "/index.html". A query or fragment
// is ignored, and an empty path is "/". None when no entry answers (an empty table); an error
// when the entry does not decompress.
support::Result<std::optional<Asset>> resolve(const FileTable& table, std::string_view request_path);

}  // namespace lumivane::appcontext

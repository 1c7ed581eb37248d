/*
 * Finds, unpacks and labels the dashboard file that answers a request path. resolve() drives the
 * rest: it cuts the path down, asks FileTable::find() for up to three names, decompresses the
 * entry that matched and takes the content type from that entry's path, not from the request's.
 * Nothing is cached here, so each call returns its own copy of the bytes.
 */
#include "appcontext/embedded_files.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace lumivane::appcontext {

const EmbeddedFile* FileTable::find(std::string_view path) const {
  // The binary search relies on the entries being sorted by path. It yields the first path not
  // less than the wanted one, so equality still has to be checked.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

support::Result<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  // Goes in as the room in `out` and comes back as the bytes written; a result shorter than the
  // recorded size also decodes successfully, hence the second check below.
  std::size_t size = out.size();
  const BrotliDecoderResult r =
      BrotliDecoderDecompress(file.compressed.size(), reinterpret_cast<const std::uint8_t*>(file.compressed.data()),
                              &size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) {
    return support::fail("embedded file " + std::string(file.path) + " does not decompress");
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  // Cut to the last segment first, so a dot in a directory name is not taken for an extension:
  // "/v1.2/data" has none.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
  };
  for (const Type& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

support::Result<std::optional<Asset>> resolve(const FileTable& table, std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty()) path = "/";
  const EmbeddedFile* file = table.find(path);
  // "/chat?id=7" tries "/chat", then "/chat.html", then "/index.html". A missing image also ends
  // at the index page, and is then labelled text/html.
  if (!file) file = table.find(std::string(path) + ".html");
  if (!file) file = table.find("/index.html");
  if (!file) return std::optional<Asset>{};
  auto bytes = decompress(*file);
  if (!bytes) return support::fail(bytes.error());
  return std::optional<Asset>{Asset{std::string(file->path), std::move(*bytes), content_type_for(file->path)}};
}

}  // namespace lumivane::appcontext

#include "web/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "runtime/runtime.hpp"

namespace lumivane::web::static_files {

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& base, const fs::path& p) {
  auto b = base.begin(), pe = p.begin();
  for (; b != base.end(); ++b, ++pe) {
    if (pe == p.end() || *b != *pe) return false;
  }
  return true;
}

struct Opened {
  int fd = -1;
  struct stat st {};
};

Opened open_regular(const fs::path& file) {
  Opened o;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return o;
  if (::fstat(fd, &o.st) != 0 || !S_ISREG(o.st.st_mode)) {
    ::close(fd);
    return o;
  }
  o.fd = fd;
  return o;
}

// Reads up to `n` bytes at `offset`; fewer only at the end of the file or on an error.
std::string read_at(int fd, std::uint64_t offset, std::size_t n) {
  std::string buf(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  buf.resize(got);
  return buf;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A file larger than one piece, sent piece by piece. It holds no descriptor between pieces:
// each piece opens the file, reads at its offset and closes it again, so answers that wait on a
// slow client (an HTTP/2 peer can hold a hundred of them open per connection) hold no files.
// The file must stay the one the answer began with; a file replaced, changed or shortened
// meanwhile ends the body early (the server then cuts the answer off, as its length does not
// match).
class FileSource {
 public:
  FileSource(fs::path path, const struct stat& st)
      : path_(std::move(path)), st_(st), remaining_(static_cast<std::uint64_t>(st.st_size)) {}

  // The next piece; nullopt at the end or when the file cannot be read as it was.
  std::optional<std::string> next() {
    if (remaining_ == 0) return std::nullopt;
    Opened o = open_regular(path_);
    if (o.fd < 0) return std::nullopt;
    std::string piece;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, remaining_));
    if (same_file(o.st, st_)) piece = read_at(o.fd, offset_, n);
    ::close(o.fd);
    if (piece.empty()) return std::nullopt;
    offset_ += piece.size();
    remaining_ -= piece.size();
    return piece;
  }

 private:
  fs::path path_;
  struct stat st_;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_;
};

boost::asio::awaitable<std::optional<std::string>> next_piece(std::shared_ptr<FileSource> source) {
  auto job = [source] { return source->next(); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

// What opening a file for an answer gives: a small file's bytes, or what a large one's pieces
// need; `found` is false when the file cannot be opened as a regular file.
struct Loaded {
  bool found = false;
  struct stat st {};
  std::optional<std::string> whole;
};

Loaded load(const fs::path& file) {
  Loaded l;
  Opened o = open_regular(file);
  if (o.fd < 0) return l;
  l.found = true;
  l.st = o.st;
  const auto size = static_cast<std::uint64_t>(o.st.st_size);
  if (size <= kWholeFileLimit) {
    l.whole = read_at(o.fd, 0, static_cast<std::size_t>(size));
    if (l.whole->size() != size) l.found = false;
  }
  ::close(o.fd);
  return l;
}

boost::asio::awaitable<web::Response> serve_static(std::shared_ptr<const fs::path> dir, web::Request req) {
  if (req.method != "GET" && req.method != "HEAD") {
    web::Response r = web::Response::empty(405);
    r.headers.set("Allow", "GET, HEAD");
    co_return r;
  }
  fs::path base = *dir;
  std::string path = req.path;
  auto job = [base, path] { return resolve(base, path); };
  std::optional<fs::path> file = co_await runtime::spawn_blocking(std::move(job));
  if (file) co_return co_await serve_file(*file, 200);
  co_return co_await serve_file(base / "200.html", 404);
}

}  // namespace

std::optional<fs::path> resolve(const fs::path& dir, std::string_view request_path) {
  std::string decoded = web::percent_decode(request_path);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  fs::path candidate = dir;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return std::nullopt;
    candidate /= fs::path(std::string(seg)).relative_path();  // a segment never replaces the base
  }
  std::error_code ec;
  fs::path real_base = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !inside(real_base, real)) return std::nullopt;
  if (fs::is_directory(real, ec)) {
    real = fs::canonical(real / "index.html", ec);
    if (ec || !inside(real_base, real)) return std::nullopt;
  }
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

std::string_view content_type_for(const fs::path& file) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kTypes = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".css", "text/css"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".json", "application/json"},
      {".map", "application/json"},  {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain"},        {".xml", "text/xml"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".avif", "image/avif"},       {".ico", "image/x-icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".pdf", "application/pdf"},
      {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},
      {".mp4", "video/mp4"},         {".webm", "video/webm"},
  };
  std::string ext = file.extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

boost::asio::awaitable<web::Response> serve_file(fs::path file, int status) {
  auto job = [file] { return load(file); };
  Loaded loaded = co_await runtime::spawn_blocking(std::move(job));
  if (!loaded.found) co_return web::Response::empty(404);
  web::Response r;
  r.status = status;
  r.headers.set("Content-Type", std::string(content_type_for(file)));
  if (loaded.whole) {
    r.body = std::move(*loaded.whole);
    co_return r;
  }
  auto source = std::make_shared<FileSource>(std::move(file), loaded.st);
  r.stream = [source]() { return next_piece(source); };
  r.stream_length = static_cast<std::uint64_t>(loaded.st.st_size);
  co_return r;
}

web::Handler service(fs::path dir) {
  auto shared = std::make_shared<const fs::path>(std::move(dir));
  return [shared](web::Request req) { return serve_static(shared, std::move(req)); };
}

}  // namespace lumivane::web::static_files

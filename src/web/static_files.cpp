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

// An open file read piece by piece on the blocking pool.
class FileReader {
 public:
  FileReader(int fd, std::uint64_t size) : fd_(fd), remaining_(size) {}
  ~FileReader() { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The next piece; nullopt at the end. Never more than the size announced at the start; a
  // read error or a file that shrank ends the body early (the server then closes the
  // connection, as the length does not match).
  std::optional<std::string> next() {
    if (remaining_ == 0) return std::nullopt;
    std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, remaining_)), '\0');
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf.resize(static_cast<std::size_t>(n));
      remaining_ -= static_cast<std::uint64_t>(n);
      return buf;
    }
  }

 private:
  int fd_;
  std::uint64_t remaining_;
};

boost::asio::awaitable<std::optional<std::string>> next_piece(std::shared_ptr<FileReader> reader) {
  auto job = [reader] { return reader->next(); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

struct Opened {
  int fd = -1;
  std::uint64_t size = 0;
};

Opened open_regular(const fs::path& file) {
  Opened o;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return o;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return o;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  o.fd = fd;
  o.size = static_cast<std::uint64_t>(st.st_size);
  return o;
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
  auto job = [file] { return open_regular(file); };
  Opened opened = co_await runtime::spawn_blocking(std::move(job));
  if (opened.fd < 0) co_return web::Response::empty(404);
  auto reader = std::make_shared<FileReader>(opened.fd, opened.size);
  web::Response r;
  r.status = status;
  r.headers.set("Content-Type", std::string(content_type_for(file)));
  r.stream = [reader]() { return next_piece(reader); };
  r.stream_length = opened.size;
  co_return r;
}

web::Handler service(fs::path dir) {
  auto shared = std::make_shared<const fs::path>(std::move(dir));
  return [shared](web::Request req) { return serve_static(shared, std::move(req)); };
}

}  // namespace lumivane::web::static_files

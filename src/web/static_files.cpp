#include "web/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/text.hpp"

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

// What makes a file the same one again: the same inode, size and modification time.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};

  static Identity of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// A file larger than one piece, sent piece by piece. It holds no descriptor between pieces:
// each piece opens the file, reads at its offset and closes it again, so answers that wait on a
// slow client (an HTTP/2 peer can hold a hundred of them open per connection) hold no files.
// The file must stay the one the answer began with; a file replaced, changed or shortened
// meanwhile ends the body early (the server then cuts the answer off, as its length does not
// match).
class FileSource {
 public:
  FileSource(fs::path path, const struct stat& st)
      : path_(std::move(path)), id_(Identity::of(st)), remaining_(static_cast<std::uint64_t>(st.st_size)) {}

  // The next piece; nullopt at the end or when the file cannot be read as it was.
  std::optional<std::string> next() {
    if (remaining_ == 0) return std::nullopt;
    Opened o = open_regular(path_);
    if (o.fd < 0) return std::nullopt;
    std::string piece;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, remaining_));
    if (Identity::of(o.st) == id_) piece = read_at(o.fd, offset_, n);
    ::close(o.fd);
    if (piece.empty()) return std::nullopt;
    offset_ += piece.size();
    remaining_ -= piece.size();
    return piece;
  }

 private:
  fs::path path_;
  Identity id_;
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


// A qvalue in thousandths: "0" ["." up to 3 digits] or "1" ["." up to 3 zeros]; -1 when invalid.
int parse_qvalue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
  const bool one = v[0] == '1';
  int value = one ? 1000 : 0;
  if (v.size() == 1) return value;
  if (v[1] != '.' || v.size() > 5) return -1;
  int scale = 100;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9' || (one && c != '0')) return -1;
    value += (c - '0') * scale;
    scale /= 10;
  }
  return value;
}

}  // namespace

class Site {
 public:
  std::optional<fs::path> dir;       // canonical when it could be resolved
  appcontext::FileTable table;
  std::map<std::string, Identity, std::less<>> verified;  // table paths whose folder file is the same
};

namespace {

// The table entry that may answer for the folder file `file` (found at `rel`), when it is the
// very file that was compared with it.
const appcontext::EmbeddedFile* verified_entry(const Site& site, std::string_view rel, const fs::path& file) {
  auto it = site.verified.find(rel);
  if (it == site.verified.end()) return nullptr;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !(Identity::of(st) == it->second)) return nullptr;
  return site.table.find(rel);
}

// The table path a request path names: decoded, empty and "." segments dropped; nullopt for a
// NUL or "..".
std::optional<std::string> table_path(std::string_view request_path) {
  std::string decoded = web::percent_decode(request_path);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  std::string out;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return std::nullopt;
    out += '/';
    out += seg;
  }
  return out;
}

const appcontext::EmbeddedFile* find_in_table(const appcontext::FileTable& table, std::string_view request_path) {
  auto p = table_path(request_path);
  if (!p) return nullptr;
  if (const auto* f = table.find(*p)) return f;
  return table.find(*p + "/index.html");
}

// What answers a request: a folder file (with the table entry that may stand in for it), or a
// table entry alone.
struct Target {
  std::optional<fs::path> file;
  const appcontext::EmbeddedFile* entry = nullptr;
  std::string path;  // the served path below the site, "/..."
};

std::string relative_path(const fs::path& base, const fs::path& file) {
  return "/" + file.lexically_relative(base).generic_string();
}

// Blocking: looks the request path up in the folder or, without one, in the table.
std::optional<Target> find_target(const Site& site, std::string_view request_path) {
  if (site.dir) {
    auto file = resolve(*site.dir, request_path);
    if (!file) return std::nullopt;
    Target t;
    t.path = relative_path(*site.dir, *file);
    t.entry = verified_entry(site, t.path, *file);
    t.file = std::move(*file);
    return t;
  }
  const auto* entry = find_in_table(site.table, request_path);
  if (!entry) return std::nullopt;
  return Target{std::nullopt, entry, std::string(entry->path)};
}

// Blocking: the site's file at exactly `path`.
std::optional<Target> find_exact(const Site& site, const std::string& path) {
  if (site.dir) {
    fs::path file = *site.dir / fs::path(path).relative_path();
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Target t;
    t.entry = verified_entry(site, path, file);
    t.file = std::move(file);
    t.path = path;
    return t;
  }
  const auto* entry = site.table.find(path);
  if (!entry) return std::nullopt;
  return Target{std::nullopt, entry, path};
}

support::Result<std::string> decompress_bounded(const appcontext::EmbeddedFile& entry) {
  if (entry.size > kMaxEmbeddedSize) return support::fail("embedded file " + std::string(entry.path) + " is too large");
  return appcontext::decompress(entry);
}

boost::asio::awaitable<web::Response> answer(Target target, int status, bool brotli) {
  web::Response r;
  if (target.entry && brotli) {
    r.status = status;
    r.headers.set("Content-Type", std::string(content_type_for(fs::path(target.path))));
    r.headers.set("Content-Encoding", "br");
    r.body.assign(target.entry->compressed);
  } else if (target.file) {
    r = co_await serve_file(std::move(*target.file), status);
    if (r.status == 404 && status != 404) co_return r;
  } else {
    const appcontext::EmbeddedFile* entry = target.entry;
    auto job = [entry] { return decompress_bounded(*entry); };
    auto bytes = co_await runtime::spawn_blocking(std::move(job));
    if (!bytes) co_return web::Response::empty(500);
    r.status = status;
    r.headers.set("Content-Type", std::string(content_type_for(fs::path(target.path))));
    r.body = std::move(*bytes);
  }
  if (target.entry) r.headers.set("Vary", "Accept-Encoding");
  r.headers.set("Cache-Control", std::string(status == 404 ? "no-cache" : cache_control_for(target.path)));
  co_return r;
}

bool request_accepts_brotli(const web::Request& req) {
  for (std::string_view v : req.headers.get_all("Accept-Encoding"))
    if (accepts_brotli(v)) return true;
  return false;
}

boost::asio::awaitable<web::Response> serve_static(std::shared_ptr<const Site> site, web::Request req) {
  if (req.method != "GET" && req.method != "HEAD") {
    web::Response r = web::Response::empty(405);
    r.headers.set("Allow", "GET, HEAD");
    co_return r;
  }
  const bool brotli = request_accepts_brotli(req);
  std::string path = req.path;
  auto job = [site, path] { return find_target(*site, path); };
  std::optional<Target> target = co_await runtime::spawn_blocking(std::move(job));
  if (target) co_return co_await answer(std::move(*target), 200, brotli);
  auto fallback = [site] { return find_exact(*site, "/200.html"); };
  target = co_await runtime::spawn_blocking(std::move(fallback));
  if (!target) co_return web::Response::empty(404);
  co_return co_await answer(std::move(*target), 404, brotli);
}

boost::asio::awaitable<web::Response> serve_one(std::shared_ptr<const Site> site, std::string path, web::Request req) {
  const bool brotli = request_accepts_brotli(req);
  auto job = [site, path] { return find_exact(*site, path); };
  std::optional<Target> target = co_await runtime::spawn_blocking(std::move(job));
  if (!target) co_return web::Response::empty(404);
  co_return co_await answer(std::move(*target), 200, brotli);
}

// Blocking: whether the folder's file for `entry` holds exactly the entry's bytes.
std::optional<Identity> same_as_entry(const fs::path& dir, const appcontext::EmbeddedFile& entry) {
  Opened o = open_regular(dir / fs::path(entry.path).relative_path());
  if (o.fd < 0) return std::nullopt;
  std::optional<Identity> out;
  if (static_cast<std::uint64_t>(o.st.st_size) == entry.size && entry.size <= kMaxEmbeddedSize) {
    std::string bytes = read_at(o.fd, 0, entry.size);
    auto embedded = appcontext::decompress(entry);
    if (embedded && *embedded == bytes) out = Identity::of(o.st);
  }
  ::close(o.fd);
  return out;
}

}  // namespace

std::optional<fs::path> resolve(const fs::path& dir, std::string_view request_path) {
  const std::optional<std::string> rel = table_path(request_path);
  if (!rel) return std::nullopt;
  fs::path candidate = dir;
  if (!rel->empty()) candidate /= fs::path(*rel).relative_path();  // below the base, never replacing it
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
  r.extras().stream_length = static_cast<std::uint64_t>(loaded.st.st_size);
  co_return r;
}

bool accepts_brotli(std::string_view accept_encoding) {
  int br = -1, any = -1;  // weights in thousandths; -1: not listed
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto semi = element.find(';');
    const std::string_view name = support::trim_ows(element.substr(0, semi));
    if (name.empty()) continue;
    int q = 1000;
    std::string_view params = semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
    while (!params.empty()) {
      const auto next = params.find(';');
      const std::string_view param = support::trim_ows(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      const auto eq = param.find('=');
      if (eq != std::string_view::npos && support::iequals_ascii(support::trim_ows(param.substr(0, eq)), "q")) {
        q = std::max(parse_qvalue(support::trim_ows(param.substr(eq + 1))), 0);
      }
    }
    if (support::iequals_ascii(name, "br")) br = std::max(br, q);
    if (name == "*") any = std::max(any, q);
  }
  return br >= 0 ? br > 0 : any > 0;
}

std::string_view cache_control_for(std::string_view path) {
  constexpr std::string_view kImmutable = "/_app/immutable/";
  if (path.size() > kImmutable.size() && path.substr(0, kImmutable.size()) == kImmutable) {
    return "public, max-age=31536000, immutable";
  }
  return "no-cache";
}

std::shared_ptr<const Site> make_site(std::optional<fs::path> dir, appcontext::FileTable table) {
  auto site = std::make_shared<Site>();
  site->table = table;
  if (dir) {
    std::error_code ec;
    fs::path real = fs::canonical(*dir, ec);
    site->dir = ec ? *dir : real;
    for (const appcontext::EmbeddedFile& entry : table.entries()) {
      if (auto id = same_as_entry(*site->dir, entry)) site->verified.emplace(std::string(entry.path), *id);
    }
  }
  return site;
}

bool has_file(const Site& site, std::string_view path) {
  return find_exact(site, std::string(path)).has_value();
}

web::Handler service(std::shared_ptr<const Site> site) {
  return [site](web::Request&& req) { return serve_static(site, std::move(req)); };
}

web::Handler service(fs::path dir) { return service(make_site(std::move(dir), {})); }

web::Handler file_handler(std::shared_ptr<const Site> site, std::string path) {
  return [site, path](web::Request&& req) { return serve_one(site, path, std::move(req)); };
}

}  // namespace lumivane::web::static_files

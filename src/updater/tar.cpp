/*
 * Walks a tar stream header by header and recreates each entry below one directory descriptor.
 * unpack_tar pulls 512-byte headers through a buffered Reader, checks them, and collects extended
 * headers in a Pending that the next ordinary entry uses up. That entry's path is split into
 * checked components, open_parent walks to its directory, and the type decides what is made there.
 * All steps share the one Reader, so code that handles an entry's data has to consume its padding
 * too, or the next header would be read from the wrong place.
 */
#include "updater/tar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/file_io.hpp"

namespace lumivane::updater {

namespace {

constexpr std::size_t kBlock = 512;

std::string errno_text(int err) { return std::strerror(err); }

// Reads the archive in large pieces, from its start whatever the descriptor's offset.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buf_(256 * 1024) {}

  // Exactly `n` bytes, or an error (a short read is a truncated archive).
  support::Result<void> read(void* out, std::size_t n) {
    // A request may span several refills: the loop copies what is buffered and calls fill() only
    // when nothing is left. With `n` zero nothing is read, not even at the end of the archive.
    auto* dst = static_cast<char*>(out);
    while (n > 0) {
      if (pos_ == len_) {
        auto filled = fill();
        if (!filled) return support::fail(filled.error());
        if (len_ == 0) return support::fail("the archive is truncated");
      }
      const std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, take);
      dst += take;
      pos_ += take;
      n -= take;
    }
    return {};
  }

  // Whether the archive ends here.
  support::Result<bool> at_end() {
    // Unread bytes answer at once. Otherwise the next piece is fetched and stays in the buffer for
    // read(), so asking here loses nothing.
    if (pos_ < len_) return false;
    auto filled = fill();
    if (!filled) return support::fail(filled.error());
    return len_ == 0;
  }

 private:
  // Replaces the whole buffer, so it may run only when pos_ == len_; unread bytes would be lost.
  // End of file is no error here: it leaves len_ at 0, which read() reports as truncation and
  // at_end() as the end.
  support::Result<void> fill() {
    pos_ = 0;
    len_ = 0;
    for (;;) {
      const ssize_t got = ::pread(fd_, buf_.data(), buf_.size(), offset_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return support::fail("cannot read the archive: " + errno_text(errno));
      len_ = static_cast<std::size_t>(got);
      offset_ += got;
      return {};
    }
  }

  int fd_;
  off_t offset_ = 0;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// A header's text field ends at its first NUL or fills its width with no terminator, as a 100-byte
// name does; hence a bounded view and not a C string. The view points into `header` and is
// overwritten with it when the next header is read.
std::string_view field(const char* header, std::size_t offset, std::size_t size) {
  std::string_view f(header + offset, size);
  const std::size_t nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// An octal number field (leading spaces allowed; ended by NUL or space).
std::optional<std::uint64_t> octal(const char* header, std::size_t offset, std::size_t size) {
  std::string_view f(header + offset, size);
  while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (char c : f) {
    if (c == '\0' || c == ' ') break;
    // Twenty-one octal digits are 63 bits, so `v` cannot overflow. A sign, a letter or the
    // high-bit marker of GNU's binary numbers gives no value, while a field without digits gives
    // 0.
    if (c < '0' || c > '7' || digits >= 21) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
    ++digits;
  }
  return v;
}

// The sum runs over all 512 bytes, with the checksum field itself counted as eight spaces. Some
// old tar programs summed the bytes as signed, so either total is accepted: a byte 0xC3 adds 195
// to one and -61 to the other, while for plain ASCII headers the two agree.
bool checksum_ok(const char* header) {
  const std::optional<std::uint64_t> stored = octal(header, 148, 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(header[i]);
    signed_sum += in_field ? ' ' : static_cast<signed char>(header[i]);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

bool all_zero(const char* block) {
  for (std::size_t i = 0; i < kBlock; ++i)
    if (block[i] != 0) return false;
  return true;
}

// C0 controls and DEL: in names no release needs, and ones that can disguise a path when shown.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool has_control(std::string_view text) { return std::any_of(text.begin(), text.end(), is_control); }

// `text` with each control character as "?", for an error message.
std::string printable(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), is_control, '?');
  return out;
}

// An entry's path as components, or an error naming it.
support::Result<std::vector<std::string>> components_of(std::string_view path, std::size_t max_path) {
  const std::string shown(path.substr(0, 200));
  if (path.size() > max_path) return support::fail("entry " + shown + "... has a path that is too long");
  if (path.empty()) return support::fail("an entry has an empty path");
  if (path.front() == '/') return support::fail("entry " + shown + " has an absolute path");
  if (path.find('\0') != std::string_view::npos) return support::fail("an entry's path holds a NUL character");
  if (has_control(path)) return support::fail("entry " + printable(shown) + " has a control character in its path");
  std::vector<std::string> out;
  // Empty and "." components are dropped, so "./a//b/" gives {a, b} and "./" gives an empty list,
  // which the caller takes as the tree itself. ".." is refused and not resolved, because
  // open_parent opens each component as it stands.
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") return support::fail("entry " + shown + " leaves the install tree");
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A link stays in the tree when its target is relative, climbs with ".." only at its start
// and no higher than the link's own directory, and then only descends. The directories on
// the way to the link are real directories (they are created without following links), so
// the climb ends inside the tree; every name it then descends through is a directory, file
// or link of the tree, and every link of the tree obeys the same rule.
bool link_target_inside(std::string_view target, std::size_t link_depth) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return false;
  std::size_t climbs = 0;
  bool descended = false;
  while (!target.empty()) {
    const std::size_t slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    if (part == "..") {
      // Once the target has named something, that name may itself be a link, and ".." after it
      // would start from wherever that link leads; counting components could no longer tell where
      // it ends.
      if (descended) return false;
      // For the link lib/x/foo the depth is 2: "../../bin/a" climbs twice and passes,
      // "../../../bin/a" climbs a third time and is refused.
      if (++climbs > link_depth) return false;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

// The directory that holds `parts`' last component, created as needed, never through a link.
support::Result<Fd> open_parent(int root, const std::vector<std::string>& parts, const std::string& shown) {
  // Starts from a duplicate, so that the walk can replace `dir` at each level while `root` stays
  // open for the next entry. With a single component the duplicate is itself the answer.
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return support::fail("cannot open the new tree: " + errno_text(errno));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    int fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST)
        return support::fail("cannot create the directory of " + shown + ": " + errno_text(errno));
      fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR)
        return support::fail("entry " + shown + " would be written through a link or a file");
      return support::fail("cannot open the directory of " + shown + ": " + errno_text(errno));
    }
    dir = Fd(fd);
  }
  return dir;
}

// Overrides from a pax header or GNU long-name entries for the next entry.
struct Pending {
  std::optional<std::string> path;
  std::optional<std::string> link;
  std::optional<std::uint64_t> size;
};

// A record is "LENGTH KEY=VALUE" and a newline, and the length counts itself: "12 path=abc" plus
// its newline is 12 bytes, the space is at 2, and the 8 bytes from 3 are "path=abc". Keys other
// than the three below are passed over, and a repeated key takes its last value.
support::Result<void> parse_pax(std::string_view records, Pending& pending) {
  while (!records.empty()) {
    const std::size_t space = records.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20)
      return support::fail("the archive has a malformed pax header");
    // A record is never longer than what is left, so the length is checked digit by digit and
    // cannot wrap around.
    std::uint64_t len = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return support::fail("the archive has a malformed pax header");
      len = len * 10 + static_cast<std::uint64_t>(c - '0');
      if (len > records.size()) return support::fail("the archive has a malformed pax header");
    }
    // `len` has to reach past its own digits and the space, or `len - space - 2` below would wrap;
    // the second test keeps records[len - 1] inside the text.
    if (len <= space + 1 || len > records.size() || records[len - 1] != '\n')
      return support::fail("the archive has a malformed pax header");
    const std::string_view record = records.substr(space + 1, len - space - 2);
    records.remove_prefix(len);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return support::fail("the archive has a malformed pax header");
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      pending.path = std::string(value);
    } else if (key == "linkpath") {
      pending.link = std::string(value);
    } else if (key == "size") {
      std::uint64_t v = 0;
      // Nineteen decimal digits stay below 2^64, so the loop needs no overflow test.
      if (value.empty() || value.size() > 19) return support::fail("the archive has a malformed pax size");
      for (char c : value) {
        if (c < '0' || c > '9') return support::fail("the archive has a malformed pax size");
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      pending.size = v;
    }
  }
  return {};
}

// Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
std::uint64_t padded(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

support::Result<void> skip(Reader& in, std::uint64_t n) {
  std::array<char, kBlock> sink{};
  while (n > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, sink.size()));
    if (auto r = in.read(sink.data(), take); !r) return r;
    n -= take;
  }
  return {};
}

support::Result<std::string> read_text(Reader& in, std::uint64_t size, const TarLimits& limits) {
  // Tested before the string is allocated, since the size comes straight from the header.
  if (size > limits.max_extended_header) return support::fail("the archive has an extended header that is too long");
  std::string text(static_cast<std::size_t>(size), '\0');
  if (auto r = in.read(text.data(), text.size()); !r) return support::fail(r.error());
  if (auto r = skip(in, padded(size) - size); !r) return support::fail(r.error());
  return text;
}

support::Result<void> write_file(Reader& in, int parent, const std::string& leaf, std::uint64_t size, mode_t mode,
                                 const std::string& shown) {
  // O_EXCL refuses a name that exists already, a symbolic link included, so an entry can neither
  // overwrite an earlier one nor write through a link made by it.
  Fd out(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) {
    if (errno == EEXIST) return support::fail("entry " + shown + " appears twice in the archive");
    return support::fail("cannot create " + shown + ": " + errno_text(errno));
  }
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, 256 * 1024)));
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (auto r = in.read(buf.data(), take); !r) return r;
    if (!write_all(out.get(), buf.data(), take))
      return support::fail("cannot write " + shown + ": " + errno_text(errno));
    left -= take;
  }
  // The mode asked for, whatever the process's umask took away.
  if (::fchmod(out.get(), mode) != 0)
    return support::fail("cannot set the mode of " + shown + ": " + errno_text(errno));
  return skip(in, padded(size) - size);
}

}  // namespace

support::Result<void> unpack_tar(int archive, const std::filesystem::path& destination, const TarLimits& limits) {
  Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return support::fail("cannot open the new tree: " + errno_text(errno));

  Reader in(archive);
  Pending pending;
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  std::array<char, kBlock> header{};
  for (;;) {
    // An archive cut at a block boundary before its end marker is caught here; one cut inside a
    // header fails in read().
    auto end = in.at_end();
    if (!end) return support::fail(end.error());
    if (*end) return support::fail("the archive ends without its end marker");
    if (auto r = in.read(header.data(), kBlock); !r) return r;
    if (all_zero(header.data())) break;  // the end marker (a second zero block may follow)
    if (!checksum_ok(header.data())) return support::fail("the archive has a damaged header");
    const std::string_view magic = field(header.data(), 257, 6);
    if (!magic.starts_with("ustar")) return support::fail("the archive is not a ustar or pax archive");
    if (++entries > limits.max_entries) return support::fail("the archive has too many entries");

    const char type = header[156];
    std::optional<std::uint64_t> size = octal(header.data(), 124, 12);
    if (!size) return support::fail("the archive has an entry with an unreadable size");

    // Extended headers describe the entry that follows.
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      auto text = read_text(in, *size, limits);
      if (!text) return support::fail(text.error());
      // A 'g' header is read only to get past it; its records are not applied.
      if (type == 'x') {
        if (auto r = parse_pax(*text, pending); !r) return r;
      } else if (type == 'L' || type == 'K') {
        std::string name = *text;
        if (const std::size_t nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
        (type == 'L' ? pending.path : pending.link) = std::move(name);
      }
      continue;
    }

    std::string path;
    if (pending.path) {
      path = *pending.path;
    } else {
      const std::string_view prefix = field(header.data(), 345, 155);
      const std::string_view name = field(header.data(), 0, 100);
      path = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
    }
    const std::string link = pending.link ? *pending.link : std::string(field(header.data(), 157, 100));
    if (pending.size) size = pending.size;
    // Cleared before any branch below can go on to the next header, so an override serves one
    // entry only. `path`, `link` and `size` already hold what this entry needs.
    pending = Pending{};

    auto parts = components_of(path, limits.max_path);
    if (!parts) return support::fail(parts.error());
    const std::string shown = path.substr(0, 200);
    // With the masks below, 0777 and 04755 both become 0755, and 0444 becomes 0644, as owner read
    // and write are always added. A mode field that cannot be read counts as 0644.
    const std::optional<std::uint64_t> mode_field = octal(header.data(), 100, 8);
    // Only the owner may change what is installed: group and other write are dropped.
    const mode_t mode = static_cast<mode_t>((mode_field ? *mode_field : 0644) & 0755) | S_IRUSR | S_IWUSR;

    if (parts->empty()) {  // the tree itself ("./")
      if (type != '5') return support::fail("entry " + shown + " is not a file name");
      continue;
    }
    switch (type) {
      // '\0' is the old form of a regular file and '7' a contiguous one; both are unpacked as '0'
      // is.
      case '0':
      case '\0':
      case '7': {
        // Counted before any of the file is written. A size is below 10^19 and the earlier total
        // is within the limit, so at the default limit the sum stays below 2^64.
        total += *size;
        if (total > limits.max_total_size) return support::fail("the archive's files are larger than allowed");
        auto parent = open_parent(root.get(), *parts, shown);
        if (!parent) return support::fail(parent.error());
        if (auto r = write_file(in, parent->get(), parts->back(), *size, mode, shown); !r) return r;
        break;
      }
      case '5': {
        auto parent = open_parent(root.get(), *parts, shown);
        if (!parent) return support::fail(parent.error());
        // Owner execute is added because later entries are opened through this directory. One that
        // exists already is accepted if it is a real directory, as when a file below it came first
        // and open_parent made it; its mode then stays unchanged.
        if (::mkdirat(parent->get(), parts->back().c_str(), mode | S_IXUSR) != 0) {
          struct stat st {};
          if (errno != EEXIST || ::fstatat(parent->get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
              !S_ISDIR(st.st_mode))
            return support::fail("cannot create the directory " + shown + ": " + errno_text(errno));
        }
        if (auto r = skip(in, padded(*size)); !r) return r;
        break;
      }
      case '2': {
        if (has_control(link)) return support::fail("link " + shown + " has a control character in its target");
        if (!link_target_inside(link, parts->size() - 1))
          return support::fail("link " + shown + " points outside the install tree");
        auto parent = open_parent(root.get(), *parts, shown);
        if (!parent) return support::fail(parent.error());
        if (::symlinkat(link.c_str(), parent->get(), parts->back().c_str()) != 0) {
          if (errno == EEXIST) return support::fail("entry " + shown + " appears twice in the archive");
          return support::fail("cannot create the link " + shown + ": " + errno_text(errno));
        }
        if (auto r = skip(in, padded(*size)); !r) return r;
        break;
      }
      case '1':
        return support::fail("entry " + shown + " is a hard link, which update archives may not hold");
      default:
        return support::fail("entry " + shown + " has a type that update archives may not hold");
    }
  }
  // An extended header with no entry after it leaves its override unused here.
  if (pending.path || pending.link || pending.size) return support::fail("the archive ends inside an entry");
  // One call flushes the whole file system that holds the tree, in place of an fsync for each
  // file. verify_and_install swaps the tree in only after this has succeeded.
  if (::syncfs(root.get()) != 0) return support::fail("cannot flush the new tree to disk: " + errno_text(errno));
  return {};
}

}  // namespace lumivane::updater

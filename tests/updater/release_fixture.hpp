#pragma once
// Helpers of the updater's tests: minisign keys made with Debian's minisign in a temporary
// directory, a small ustar writer for archives of any shape, and snapshots of a tree.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "harness/temp_env.hpp"
#include "support/process.hpp"
#include "updater/minisign.hpp"

namespace lumivane::updater_testing {

namespace fs = std::filesystem;

using testing::read_file;

inline void write_file(const fs::path& path, std::string_view data, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
  fs::permissions(path, perms);
}

// A key pair without a password, made at test time.
class SigningKey {
 public:
  SigningKey() : dir_("lumivane-minisign-") {
    auto made = support::run_tool({"minisign", "-G", "-W", "-p", pub().string(), "-s", sec().string()});
    EXPECT_TRUE(made && made->succeeded()) << (made ? made->err : made.error());
  }
  fs::path pub() const { return dir_.path() / "key.pub"; }
  fs::path sec() const { return dir_.path() / "key.sec"; }
  // Base64 of the public-key file: the updater configuration's form.
  std::string pubkey_base64() const { return updater::base64_encode(read_file(pub())); }
  // Base64 of the signature file of `file`; `legacy` signs the file itself instead of its hash.
  // `trusted_comment`: minisign's own when none.
  std::string sign(const fs::path& file, bool legacy = false,
                   const std::optional<std::string>& trusted_comment = std::nullopt) const {
    const fs::path sig = dir_.path() / "out.minisig";
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec().string(), "-m", file.string(), "-x", sig.string()};
    if (legacy) argv.push_back("-l");
    if (trusted_comment) {
      argv.push_back("-t");
      argv.push_back(*trusted_comment);
    }
    auto signed_ = support::run_tool(argv);
    EXPECT_TRUE(signed_ && signed_->succeeded()) << (signed_ ? signed_->err : signed_.error());
    return updater::base64_encode(read_file(sig));
  }

 private:
  testing::TempDir dir_;
};

// Writes ustar archives entry by entry.
class TarWriter {
 public:
  TarWriter& file(std::string path, std::string data, unsigned mode = 0644) {
    return entry(std::move(path), '0', std::move(data), "", mode);
  }
  TarWriter& dir(std::string path) { return entry(std::move(path), '5', "", "", 0755); }
  TarWriter& symlink(std::string path, std::string target) { return entry(std::move(path), '2', "", target, 0777); }
  TarWriter& hardlink(std::string path, std::string target) { return entry(std::move(path), '1', "", target, 0644); }
  // A pax header giving the next entry's path.
  TarWriter& pax_path(const std::string& path) {
    std::string record = " path=" + path + "\n";
    std::size_t len = record.size() + 1;
    while (std::to_string(len).size() + record.size() != len) ++len;
    return entry("PaxHeaders/x", 'x', std::to_string(len) + record, "", 0644);
  }
  TarWriter& entry(std::string path, char type, std::string data, std::string link, unsigned mode) {
    std::string h(512, '\0');
    h.replace(0, std::min<std::size_t>(path.size(), 100), path.substr(0, 100));
    put_octal(h, 100, 8, mode);
    put_octal(h, 108, 8, 0);
    put_octal(h, 116, 8, 0);
    put_octal(h, 124, 12, data.size());
    put_octal(h, 136, 12, 0);
    h[156] = type;
    h.replace(157, std::min<std::size_t>(link.size(), 100), link.substr(0, 100));
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put_octal(h, 148, 7, sum);
    out_ += h;
    out_ += data;
    out_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  std::string finish() const { return out_ + std::string(1024, '\0'); }

 private:
  static void put_octal(std::string& h, std::size_t off, std::size_t width, unsigned long long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
    h.replace(off, width - 1, buf);
  }
  std::string out_;
};

// Every path of a tree with its kind, mode and contents (or link target).
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + ":";
    if (it->is_symlink())
      what += "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      what += read_file(it->path());
    out[rel.string()] = what;
  }
  return out;
}

}  // namespace lumivane::updater_testing

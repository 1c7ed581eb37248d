// The archive reader: what it unpacks, and every entry that would leave the tree refused.
#include "updater/tar.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "updater/file_io.hpp"

#include "release_fixture.hpp"

namespace lumivane::updater_testing {
namespace {

// Workspace of one archive. The tar file and the tree lie side by side in a temporary directory,
// so an entry such as ../x would land in there and not among other files. A second unpack goes
// into the same tree; a test that needs an empty one makes a new object.
struct Unpacked {
  testing::TempDir dir{"lumivane-tar-"};
  fs::path tree() const { return dir.path() / "tree"; }
  support::Result<void> unpack(const std::string& archive, const updater::TarLimits& limits = {}) {
    write_file(dir.path() / "a.tar", archive);
    fs::create_directories(tree());
    const updater::Fd fd(::open((dir.path() / "a.tar").c_str(), O_RDONLY | O_CLOEXEC));
    // Read from the start whatever the descriptor's offset.
    (void)::lseek(fd.get(), 512, SEEK_SET);
    // The offset now stands just behind the first 512-byte header, so a reader that went on from
    // there would lose the first entry.
    return updater::unpack_tar(fd.get(), tree(), limits);
  }
};

TEST(UpdaterTar, UnpacksFilesDirectoriesAndLinksInsideTheTree) {
  Unpacked u;
  // 11 + 120 + 3 = 134 characters, more than the 100 that a ustar name field holds, so the path
  // has to travel in a pax header. Its record is 141 bytes without the length, and the length
  // counts its own 3 digits: "144 path=...".
  const std::string long_name = "build/_app/" + std::string(120, 'n') + ".js";
  // No entry is written for build/deep/er or build/_app, so the reader has to make missing parent
  // directories itself. The 70000-byte file ends 368 bytes into its last block, which puts 144
  // bytes of padding before the next header.
  const std::string archive = TarWriter()
                                  .dir("./")
                                  .file("./lumivane", "#!/bin/sh\n", 04755)
                                  .dir("build")
                                  .file("build/index.html", "<html>")
                                  .file("build/deep/er/file.css", std::string(70000, 'c'))
                                  .pax_path(long_name)
                                  .file("placeholder", "long")
                                  .symlink("build/latest.html", "index.html")
                                  .symlink("build/deep/er/up", "../../index.html")
                                  .finish();
  ASSERT_TRUE(u.unpack(archive)) << u.unpack(archive).error();
  EXPECT_EQ(read_file(u.tree() / "lumivane"), "#!/bin/sh\n");
  // Permission bits kept, set-id dropped.
  EXPECT_EQ(fs::status(u.tree() / "lumivane").permissions(), fs::perms(0755));
  EXPECT_EQ(read_file(u.tree() / "build/deep/er/file.css"), std::string(70000, 'c'));
  EXPECT_EQ(read_file(u.tree() / long_name), "long");
  // The pax path takes the place of the name in the header that follows it, so that name must not
  // turn up as well.
  EXPECT_FALSE(fs::exists(u.tree() / "placeholder"));
  EXPECT_EQ(read_file(u.tree() / "build/latest.html"), "<html>");
  // Resolved from the link's own directory: two steps up from build/deep/er is build, which gives
  // build/index.html.
  EXPECT_EQ(read_file(u.tree() / "build/deep/er/up"), "<html>");
}

TEST(UpdaterTar, NothingInstalledIsWritableByGroupOrOthers) {
  Unpacked u;
  // The expected modes are the archived ones without the bits 022: 0777 and 0775 become 0755, 0666
  // becomes 0644, and 0600 has nothing to lose. The directory goes through entry() because dir()
  // writes a fixed 0755.
  const std::string archive = TarWriter()
                                  .file("open-exe", "x", 0777)
                                  .file("open-file", "x", 0666)
                                  .file("group-exe", "x", 0775)
                                  .file("owner-only", "x", 0600)
                                  .entry("wide", '5', "", "", 0777)
                                  .finish();
  ASSERT_TRUE(u.unpack(archive));
  const std::pair<const char*, fs::perms> cases[] = {
      {"open-exe", fs::perms(0755)},   {"open-file", fs::perms(0644)}, {"group-exe", fs::perms(0755)},
      {"owner-only", fs::perms(0600)}, {"wide", fs::perms(0755)},
  };
  for (const auto& [name, perms] : cases) EXPECT_EQ(fs::status(u.tree() / name).permissions(), perms) << name;
}

TEST(UpdaterTar, ReadsWhatGnuTarWritesInBothFormats) {
  for (const char* format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    testing::TempDir src;
    // 162 characters, too long for the plain name field: GNU tar then writes a long-name entry of
    // its own in the gnu format and an extended header in the pax format.
    const std::string name = "build/" + std::string(150, 'p') + "/x.txt";
    write_file(src.path() / "lumivane", "bin", fs::perms(0755));
    write_file(src.path() / name, "payload");
    fs::create_symlink("x.txt", src.path() / (std::string("build/") + std::string(150, 'p') + "/y"));
    Unpacked u;
    const fs::path tar = u.dir.path() / "made.tar";
    auto made = support::run_tool(
        {"tar", std::string("--format=") + format, "-cf", tar.string(), "-C", src.path().string(), "."});
    ASSERT_TRUE(made && made->succeeded()) << (made ? made->err : made.error());
    ASSERT_TRUE(u.unpack(read_file(tar)));
    // Compares kinds, modes, contents and link targets, so a file that is missing, extra or
    // changed on either side fails here.
    EXPECT_EQ(snapshot(u.tree()), snapshot(src.path()));
  }
}

TEST(UpdaterTar, RefusesEntriesThatLeaveTheTreeOrAreNotPlainFiles) {
  // Control characters show as '?' in the errors, so a path cannot break up the message. The NUL
  // case needs a pax header, since a name in the plain field ends at its first NUL. For the two
  // cut archives: file "a" takes a 512-byte header and a 512-byte data block, so 612 bytes stop
  // inside the data, while 1024 keep the entry whole and drop the zero blocks that mark the end.
  const std::pair<std::string, std::string> cases[] = {
      {TarWriter().file("../x", "evil").finish(), "entry ../x leaves the install tree"},
      {TarWriter().file("build/../../x", "evil").finish(), "entry build/../../x leaves the install tree"},
      {TarWriter().file("/etc/x", "evil").finish(), "entry /etc/x has an absolute path"},
      {TarWriter().pax_path("a/../../x").file("ok", "evil").finish(), "entry a/../../x leaves the install tree"},
      {TarWriter().pax_path(std::string("a\0b", 3)).file("ok", "x").finish(), "an entry's path holds a NUL character"},
      // A length of 20 digits is larger than any record (2^64 + 30 would wrap around to 30).
      {TarWriter().entry("PaxHeaders/x", 'x', "18446744073709551646 path=abc\n", "", 0644).file("ok", "x").finish(),
       "the archive has a malformed pax header"},
      {TarWriter().file("build/a\nb", "x").finish(), "entry build/a?b has a control character in its path"},
      {TarWriter().pax_path("x\x1b[2Jy").file("ok", "x").finish(), "entry x?[2Jy has a control character in its path"},
      {TarWriter().file("del\x7f", "x").finish(), "entry del? has a control character in its path"},
      {TarWriter().symlink("l", "a\tb").finish(), "link l has a control character in its target"},
      {TarWriter().symlink("l", "/etc/passwd").finish(), "link l points outside the install tree"},
      {TarWriter().symlink("l", "..").finish(), "link l points outside the install tree"},
      {TarWriter().symlink("a/l", "../../x").finish(), "link a/l points outside the install tree"},
      // "c" -> "." then "d" -> "c/.." would climb out through the other link.
      {TarWriter().symlink("c", ".").symlink("d", "c/..").finish(), "link d points outside the install tree"},
      {TarWriter().symlink("l", "sub").file("l/x", "evil").finish(),
       "entry l/x would be written through a link or a file"},
      {TarWriter().file("f", "1").file("f", "2").finish(), "entry f appears twice in the archive"},
      {TarWriter().file("f", "1").hardlink("h", "f").finish(),
       "entry h is a hard link, which update archives may not hold"},
      {TarWriter().entry("dev", '3', "", "", 0644).finish(), "entry dev has a type that update archives may not hold"},
      {TarWriter().file("a", "x").finish().substr(0, 512 + 100), "the archive is truncated"},
      {TarWriter().file("a", "x").finish().substr(0, 1024), "the archive ends without its end marker"},
      {std::string(1024, 'x'), "the archive has a damaged header"},
  };
  for (const auto& [archive, error] : cases) {
    Unpacked u;
    auto r = u.unpack(archive);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error(), error);
  }
}

TEST(UpdaterTar, EnforcesItsLimits) {
  // Each archive breaks one limit and keeps the other: three files of 1 byte stay under 10 bytes
  // but are one entry too many; two files of 6 bytes are within the count and each under 10, but
  // make 12 together, so the size limit is on the sum.
  updater::TarLimits limits;
  limits.max_entries = 2;
  limits.max_total_size = 10;
  Unpacked a;
  EXPECT_EQ(a.unpack(TarWriter().file("a", "1").file("b", "2").file("c", "3").finish(), limits).error(),
            "the archive has too many entries");
  Unpacked b;
  EXPECT_EQ(b.unpack(TarWriter().file("a", "123456").file("b", "123456").finish(), limits).error(),
            "the archive's files are larger than allowed");
}

}  // namespace
}  // namespace lumivane::updater_testing

// The install identifier file beside the settings file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shell/telemetry.hpp"
#include "shell_fixture.hpp"

namespace lumivane::shell_testing {
namespace {

// Checks how the install identifier is read, created and kept in its file. The tests write a file
// or leave it out, call load_or_create_install_id() and compare the answer with the file's text
// afterwards. An identifier in a known form is returned in lower case with dashes and the file
// stays untouched; anything else is replaced by a new one. The two helpers check the form of a new
// identifier and the permissions it is stored with.
bool is_lower_v4_text(const std::string& id) {
  // 32 hex digits and 4 dashes make 36 characters. Index 14 starts the third group (8 + 1 + 4 +
  // 1), where a version 4 UUID has its version digit.
  if (id.size() != 36 || id[14] != '4') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // A failed stat gives 0, which matches none of the expected modes, so a missing file fails the
  // check.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(InstallId, ReadsEveryUuidFormAndLeavesTheFileAsItWas) {
  TempDir tmp;
  const fs::path file = tmp.path() / "install_id";
  const std::string expected = "0b7e4a1c-3f5e-4c2d-9a8b-1c2d3e4f5a6b";
  for (const std::string& text : {
           std::string("0b7e4a1c-3f5e-4c2d-9a8b-1c2d3e4f5a6b"),
           std::string("  0B7E4A1C-3F5E-4C2D-9A8B-1C2D3E4F5A6B \r\n"),
           std::string("0b7e4a1c3f5e4c2d9a8b1c2d3e4f5a6b"),
           std::string("{0b7e4a1c-3f5e-4c2d-9a8b-1c2d3e4f5a6b}"),
           std::string(" {0B7E4A1C-3F5E-4C2D-9A8B-1C2D3E4F5A6B}\n"),
           std::string("urn:uuid:0B7E4A1C-3f5e-4c2d-9a8b-1c2d3e4f5a6b\n"),
       }) {
    write_text(file, text);
    EXPECT_EQ(shell::telemetry::load_or_create_install_id(file), expected) << text;
    EXPECT_EQ(read_text(file), text);
  }
}

TEST(InstallId, AMissingOrUnusableFileGetsANewPrivateOne) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "cfg" / "lumivane";
  const fs::path file = dir / "install_id";
  const std::string made = shell::telemetry::load_or_create_install_id(file);
  EXPECT_TRUE(is_lower_v4_text(made)) << made;
  EXPECT_EQ(read_text(file), made);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // The second call must read the file back; creating another identifier would give a different
  // text.
  EXPECT_EQ(shell::telemetry::load_or_create_install_id(file), made) << "kept across starts";

  // In order: empty, no UUID at all, one digit short, braces around the form without dashes, and
  // underscores for dashes.
  for (const char* bad : {"", "not-a-uuid", "0b7e4a1c-3f5e-4c2d-9a8b-1c2d3e4f5a6", "{0b7e4a1c3f5e4c2d9a8b1c2d3e4f5a6b}",
                          "0b7e4a1c_3f5e_4c2d_9a8b_1c2d3e4f5a6b"}) {
    write_text(file, bad);
    const std::string fresh = shell::telemetry::load_or_create_install_id(file);
    EXPECT_TRUE(is_lower_v4_text(fresh)) << bad;
    EXPECT_EQ(read_text(file), fresh) << bad;
  }
}

TEST(InstallId, AnUnwritablePlaceGivesANewIdentifierEachStart) {
  TempDir tmp;
  // A plain file stands where the directory belongs, so nothing can be created below it and no
  // identifier can be kept.
  write_text(tmp.path() / "lumivane", "a file where the directory should be");
  const fs::path file = tmp.path() / "lumivane" / "install_id";
  const std::string a = shell::telemetry::load_or_create_install_id(file);
  const std::string b = shell::telemetry::load_or_create_install_id(file);
  EXPECT_TRUE(is_lower_v4_text(a));
  EXPECT_TRUE(is_lower_v4_text(b));
  EXPECT_NE(a, b);
}

TEST(InstallId, LivesBesideTheSettingsFile) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path().string());
  EXPECT_EQ(shell::telemetry::install_id_path(), config::settings_path().parent_path() / "install_id");
}

}  // namespace
}  // namespace lumivane::shell_testing

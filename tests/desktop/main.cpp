// The desktop shell's tests on a virtual screen (tests/platform/with-display runs this binary):
// before any test, the desktop session gets a stand-in browser, an `x-scheme-handler/http`
// handler in a data directory of its own that writes each address it is given to a file
// (FakeBrowser::received), and the settings go to a directory of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_browser.hpp"

namespace lumivane::desktop_testing {

std::filesystem::path FakeBrowser::root;

std::filesystem::path FakeBrowser::received() { return root / "received.txt"; }

void FakeBrowser::install() {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/lumivane-desktop-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (!made) std::abort();
  root = made;
  const fs::path data = root / "data";
  const fs::path config = root / "config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  const fs::path browser = root / "fake-browser";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << received().string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  std::ofstream(data / "applications" / "fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                             "x-scheme-handler/http=fake-browser.desktop\n"
                                             "x-scheme-handler/https=fake-browser.desktop\n";
  // The user's choice of handler (mimeapps.list in XDG_CONFIG_HOME) comes before the system's;
  // no system-wide choice is read. The system's data directories stay: the page processes need
  // their GSettings schemas. The settings file goes beside mimeapps.list (XDG_CONFIG_HOME/lumivane).
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), 1);
  ::unsetenv("LUMIVANE_SERVER_PORT");
}

void FakeBrowser::remove() {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace lumivane::desktop_testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  lumivane::desktop_testing::FakeBrowser::install();
  const int code = RUN_ALL_TESTS();
  lumivane::desktop_testing::FakeBrowser::remove();
  return code;
}

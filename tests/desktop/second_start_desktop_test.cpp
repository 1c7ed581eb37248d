// Second starts of the real binary on this screen's session bus, while a first one holds the
// settings folder: a desktop start hands over to the instance of the session and ends with 0
// (the holder shows its main window), a headless one ends with 1 and touches nothing.
#include <signal.h>

#include <regex>

#include <gtest/gtest.h>

#include "shell/child_process.hpp"

namespace lumivane::shell_testing {
namespace {

TEST(SecondStart, ADesktopStartHandsOverWhileTheFolderIsHeldAHeadlessOneExitsWithOne) {
  TempDir tmp;
  config::Settings s;
  s.setup_complete = true;
  s.ollama_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  s.lmstudio_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  s.api_token = "0b7e4a1c-3f5e-4c2d-9a8b-1c2d3e4f5a6b";
  s.launch.open_app = false;
  s.launch.open_browser = false;
  const fs::path dir = tmp.path() / "config" / "lumivane";
  write_text(dir / "settings.json", config::settings_to_file_text(s));
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CONFIG_HOME", (tmp.path() / "config").string()}, {"LUMIVANE_SERVER_PORT", "0"}, {"LOG_FILTER", "info"}};
  for (const char* name : {"first", "second", "third"}) fs::create_directories(tmp.path() / name);

  Child first(tmp.path() / "first", env, {});
  ASSERT_TRUE(
      eventually([&] { return first.output().find("listening on") != std::string::npos || !first.running(); }, 120s))
      << first.output();
  ASSERT_TRUE(first.running()) << first.output();

  Child second(tmp.path() / "second", env, {});
  EXPECT_EQ(second.wait(120s), 0) << second.output();
  EXPECT_NE(second.output().find("handing over to it"), std::string::npos) << second.output();
  EXPECT_TRUE(eventually(
      [&] {
        return first.output().find("another start of the application handed over to this one") != std::string::npos;
      }))
      << first.output();

  Child third(tmp.path() / "third", env);
  EXPECT_EQ(third.wait(120s), 1) << third.output();
  EXPECT_EQ(third.stderr_text(), "another Lumivane is using " + dir.string() + "\n");

  EXPECT_TRUE(first.running());
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(120s), 0) << first.output();
}

}  // namespace
}  // namespace lumivane::shell_testing

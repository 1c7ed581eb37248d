// The updater's page commands through the bridge's entry, as the main window's page calls them.
#include "shell/updater_commands.hpp"

#include <gtest/gtest.h>

#include "appcontext/app_config.hpp"
#include "main_page_fixture.hpp"
#include "updater/release_fixture.hpp"

namespace lumivane::shell_testing {
namespace {

namespace commands = shell::updater_commands;
using updater_testing::SigningKey;
using updater_testing::TarWriter;

using UpdaterCommands = MainPageTest;

TEST_F(UpdaterCommands, TheDefaultBuildsCheckFailsNamingTheEndpoint) {
  if (!appcontext::updater().endpoints.empty()) GTEST_SKIP() << "this build has an update endpoint";
  // Registered without an updater source, so the commands fall back to the build's own
  // configuration.
  commands::register_commands(*memory);
  auto out = call("plugin:updater|check");
  ASSERT_FALSE(out);
  // Looks for one word and not the whole text, because the error reaches the page through the
  // bridge.
  EXPECT_NE(out.error().find("endpoint"), std::string::npos) << out.error();
  // The install fails too when no check has found an update before it.
  EXPECT_FALSE(call("plugin:updater|download_and_install"));
}

TEST_F(UpdaterCommands, ACheckThenAnInstallWithItsProgressToPages) {
  SigningKey key;
  TempDir root;
  TempDir work;
  // A small installed copy in a temporary directory: an executable script and an empty file beside
  // it with the .install suffix. The install below replaces the script, so its text tells which
  // version is in place.
  updater_testing::write_file(root.path() / "app/lumivane", "#!/bin/sh\necho 0.1.61\n", fs::perms(0755));
  updater_testing::write_file(root.path() / "app/lumivane.install", "");
  const std::string archive = TarWriter()
                                  .file("lumivane", "#!/bin/sh\necho 0.1.62\n", 0755)
                                  .file("liblumivane_gtk.so", "module")
                                  .file("lumivane.install", "")
                                  .file("build/index.html", "new")
                                  .finish();
  updater_testing::write_file(work.path() / "a.tar", archive);
  testing::FakePeer peer;
  nlohmann::json release;
  release["version"] = "0.1.62";
  release["notes"] = "Notes";
  // The key is worked out at run time, so the entry fits the machine that runs the test. The text
  // handed to the signer names the same version, platform and file as the release entry, and the
  // updater gets the matching public key below.
  release["platforms"][std::string(updater::platform_key())] = {
      {"url", peer.url() + "/a.tar"},
      {"signature", key.sign(work.path() / "a.tar", false,
                             "version:0.1.62 platform:" + std::string(updater::platform_key()) + " file:a.tar")}};
  peer.on("GET", "/latest.json").json(200, release.dump());
  peer.on("GET", "/a.tar").body(archive);

  updater::Config config;
  config.endpoint = peer.url() + "/latest.json";
  config.pubkey = key.pubkey_base64();
  config.current_version = "0.1.61";
  config.install = updater::InstallLocation{root.path() / "app/lumivane"};
  auto the_updater = std::make_shared<const updater::Updater>(config);
  // The same updater is returned on each call, so check and install share one configuration and
  // one install location.
  commands::register_commands(
      *memory, [the_updater]() -> support::Result<std::shared_ptr<const updater::Updater>> { return the_updater; });

  auto found = call("plugin:updater|check");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["version"], "0.1.62");
  EXPECT_EQ((*found)["currentVersion"], "0.1.61");
  EXPECT_EQ((*found)["body"], "Notes");
  EXPECT_EQ((*found)["date"], nullptr);

  // The page's callback comes as the bridge's channel 7.
  auto installed = call("plugin:updater|download_and_install", {{"onEvent", {{"__lumivaneChannel", 7}}}});
  ASSERT_TRUE(installed) << installed.error();
  // A successful install answers null; what happened on the way is told through the channel
  // instead.
  EXPECT_EQ(*installed, nullptr);
  EXPECT_EQ(updater_testing::read_file(root.path() / "app/lumivane"), "#!/bin/sh\necho 0.1.62\n");
  std::vector<std::string> progress;
  for (const auto& e : app->events())
    if (e.name == "__channel__:7") progress.push_back(e.payload);
  // Started, at least one event between, and Finished. How many chunks the download arrives in is
  // not fixed, so just the least number and the two ends are asserted.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), R"({"event":"Started","data":{"contentLength":)" + std::to_string(archive.size()) + "}}");
  EXPECT_EQ(progress.back(), R"({"event":"Finished"})");

  // Nothing newer now that the page's check runs against the same release.
  peer.on("GET", "/latest.json").json(200, R"({"version":"0.1.61"})");
  auto none = call("plugin:updater|check");
  ASSERT_TRUE(none);
  // The release now equals the current version 0.1.61; finding nothing is a success with null, not
  // an error.
  EXPECT_EQ(*none, nullptr);
}

}  // namespace
}  // namespace lumivane::shell_testing

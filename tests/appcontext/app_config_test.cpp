// The application's fixed description: identity, version, updater object, window icon.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "appcontext/app_config.hpp"
#include "appcontext/window_icon.hpp"
#include "harness/temp_env.hpp"
#include "platform/platform.hpp"

namespace lumivane::appcontext {
namespace {

TEST(AppConfig, TheVersionComesFromTheVersionFile) {
  // The VERSION file is the one source; the compiled-in text, its parsed form and the file agree.
  std::ifstream file(std::string(LUMIVANE_SOURCE_DIR) + "/VERSION");
  std::string text;
  std::getline(file, text);
  EXPECT_EQ(kVersion, text);
  const std::regex form(R"(([0-9]+)\.([0-9]+)\.([0-9]+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, form));
  EXPECT_EQ(version(),
            (SemanticVersion{static_cast<unsigned>(std::stoul(m[1])), static_cast<unsigned>(std::stoul(m[2])),
                             static_cast<unsigned>(std::stoul(m[3]))}));
  EXPECT_EQ(kBundleIcons.front(), "icons/32x32.png");
}

// The identifier names the application to the desktop; its user data (page storage) lives in
// a folder of that name under the user's data directory.
TEST(AppConfig, TheUserDataFolderIsNamedByTheApplicationIdentifier) {
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::string folder;
  };
  const Case cases[] = {
      {"/srv/data", "/home/ada", "/srv/data/com.kestrelmoor.lumivane"},
      {std::nullopt, "/home/ada", "/home/ada/.local/share/com.kestrelmoor.lumivane"},
      // Only an absolute XDG_DATA_HOME counts.
      {"data", "/home/ada", "/home/ada/.local/share/com.kestrelmoor.lumivane"},
      {"", "/home/ada", "/home/ada/.local/share/com.kestrelmoor.lumivane"},
      // Nowhere to keep it: no folder.
      {std::nullopt, std::nullopt, ""},
      {"data", "", ""},
  };
  for (const Case& c : cases) {
    lumivane::testing::ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    lumivane::testing::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(platform::default_data_directory(), c.folder)
        << "XDG_DATA_HOME=" << c.xdg_data_home.value_or("(unset)") << " HOME=" << c.home.value_or("(unset)");
  }
}

TEST(AppConfig, UpdaterObjectKeepsItsKeyOrderAndIsInactiveWithoutAHostAndKey) {
  const UpdaterConfig& u = updater();
  if (std::string_view(LUMIVANE_UPDATE_HOST_FOR_TESTS).empty()) {
    EXPECT_FALSE(u.active);
    EXPECT_TRUE(u.endpoints.empty());
    EXPECT_EQ(updater_json(), R"({"active":false,"dialog":false,"endpoints":[],"pubkey":""})");
  } else {
    ASSERT_EQ(u.endpoints.size(), 1u);
    EXPECT_EQ(u.endpoints[0],
              "https://" + std::string(LUMIVANE_UPDATE_HOST_FOR_TESTS) + "/lumivane/releases/latest.json");
    EXPECT_EQ(updater_json().rfind(R"({"active":)", 0), 0u);
  }
  EXPECT_FALSE(u.dialog);
}

TEST(AppConfig, TheWindowIconIsThe32PixelIconDecodedToRgba) {
  const Icon icon = default_window_icon();
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Not an empty picture: some pixels are opaque, the corners of the rounded mark are not.
  std::size_t opaque = 0;
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) opaque += static_cast<unsigned char>(icon.rgba[i]) == 255;
  EXPECT_GT(opaque, 500u);
  EXPECT_EQ(static_cast<unsigned char>(icon.rgba[3]), 0);
}

}  // namespace
}  // namespace lumivane::appcontext

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/settings_file.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace lumivane::state {
namespace {
namespace fs = std::filesystem;
using boost::asio::awaitable;

TEST(AppStateSettings, FileAndLiveSettingsAgreeAfterConcurrentWriters) {
  fs::path root = fs::temp_directory_path() / ("lumivane-appstate-" + std::to_string(::getpid()));
  fs::remove_all(root);
  ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);

  runtime::Runtime rt;
  rt.start();
  auto state = AppState::create(config::Settings::defaults());

  auto writers = [](SharedState s) -> awaitable<void> {
    std::vector<runtime::TaskHandle> tasks;
    auto ex = co_await boost::asio::this_coro::executor;
    auto whole = [](SharedState s, int k) -> awaitable<void> {
      config::Settings next = co_await settings_snapshot(s);
      next.locale = "l" + std::to_string(k);
      auto r = co_await save_and_store_settings(s, next);
      EXPECT_TRUE(r) << r.error;
    };
    auto partial = [](SharedState s, int k) -> awaitable<void> {
      // Built outside the co_await expression: g++ 12 frees capturing lambdas there twice.
      std::function<void(config::Settings&)> change = [k](config::Settings& x) { x.window_width = 1024 + k; };
      auto r = co_await update_and_save_settings(s, std::move(change));
      EXPECT_TRUE(r) << r.error;
    };
    for (int k = 0; k < 10; ++k) {
      tasks.push_back(runtime::spawn(ex, whole(s, k)));
      tasks.push_back(runtime::spawn(ex, partial(s, k)));
    }
    for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).completed());
  };
  rt.block_on(writers(state));

  config::Settings live = rt.block_on(settings_snapshot(state));
  EXPECT_EQ(live.api_token.size(), 36u);
  std::ifstream in(config::settings_path(), std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text, config::settings_to_file_text(live));
  // A later partial update keeps the token the first save created.
  std::string token = live.api_token;
  rt.block_on(update_and_save_settings(state, [](config::Settings& s) { s.window_maximized = true; }));
  EXPECT_EQ(rt.block_on(settings_snapshot(state)).api_token, token);

  rt.stop();
  ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(root);
}

}  // namespace
}  // namespace lumivane::state

// The settings store: saves one after the other, file first and then the live copy, so that
// the file and the live settings agree whatever the writers do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/settings_file.hpp"
#include "harness/on_runtime.hpp"
#include "harness/temp_env.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace lumivane::state {
namespace {
namespace fs = std::filesystem;
using boost::asio::awaitable;
using lumivane::testing::on_runtime;
using lumivane::testing::ScopedEnv;
using lumivane::testing::TempDir;

// Runs the store on a real runtime against a settings file in a temporary directory. Member order
// matters: the directory exists before the environment variable points to it, and both come before
// the state is created.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  void TearDown() override { rt.stop(); }

  std::string file_text() {
    std::ifstream in(config::settings_path(), std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  }
  config::Settings live() {
    // The live settings are read on the runtime, where the saves change them, and returned as a
    // copy that the test thread can inspect.
    return on_runtime(rt, [&] { return state->settings.live(); });
  }

  TempDir tmp;
  ScopedEnv config_home{"XDG_CONFIG_HOME", tmp.path().string()};
  runtime::Runtime rt;
  SharedState state = AppState::create(config::Settings::defaults());
};

awaitable<void> save_whole(SharedState s, int k) {
  // The copy is taken before the save gets its turn, so it can carry a window width that a partial
  // save has changed in the meantime. That is why the concurrent test compares file and live copy
  // and expects no particular values.
  config::Settings next = s->settings.live();
  next.locale = "l" + std::to_string(k);
  auto r = co_await s->settings.save(next);
  EXPECT_TRUE(r) << r.error();
}

awaitable<void> save_part(SharedState s, int k) {
  // Built outside the co_await expression: g++ 12 frees capturing lambdas there twice.
  SettingsStore::Change change = [k](config::Settings& x) { x.window_width = 1024 + k; };
  auto r = co_await s->settings.update(std::move(change));
  EXPECT_TRUE(r) << r.error();
}

awaitable<void> save_locale(SharedState s, std::string locale) {
  SettingsStore::Change change = [locale](config::Settings& x) { x.locale = locale; };
  auto r = co_await s->settings.update(std::move(change));
  EXPECT_TRUE(r) << r.error();
}

awaitable<void> writers(SharedState s) {
  std::vector<runtime::TaskHandle> tasks;
  auto ex = co_await boost::asio::this_coro::executor;
  // Starts ten whole and ten partial saves in turn and then joins them, so all 20 are queued
  // against one another before the results are read.
  for (int k = 0; k < 10; ++k) {
    tasks.push_back(runtime::spawn(ex, save_whole(s, k)));
    tasks.push_back(runtime::spawn(ex, save_part(s, k)));
  }
  for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).completed());
}

TEST_F(SettingsStoreTest, FileAndLiveSettingsAgreeAfterConcurrentWriters) {
  rt.block_on(writers(state));

  config::Settings now = live();
  // The defaults were passed in at creation; the 36-character token is made by the first save and
  // has to appear in the live copy as well as in the file.
  EXPECT_EQ(now.api_token.size(), 36u);
  EXPECT_EQ(file_text(), config::settings_to_file_text(now));
  // A later partial update keeps the token the first save created.
  const std::string token = now.api_token;
  rt.block_on(state->settings.update([](config::Settings& s) { s.window_maximized = true; }));
  EXPECT_EQ(live().api_token, token);
  EXPECT_TRUE(live().window_maximized);
}

TEST_F(SettingsStoreTest, AFailedSaveKeepsTheChangeOnlyWhenAskedTo) {
  // The settings directory cannot be made: a file stands where it would go.
  TempDir blocked;
  std::ofstream(blocked.path() / "file") << "x";
  // Shadows the fixture's variable until the test ends, so the path now runs through a plain file
  // and creating the directory fails.
  ScopedEnv home("XDG_CONFIG_HOME", (blocked.path() / "file").string());

  SettingsStore::Saved r = rt.block_on(state->settings.update([](config::Settings& s) { s.locale = "fr"; }));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // By default a change whose write fails is not taken into the live copy either, which keeps file
  // and live settings equal.
  EXPECT_NE(live().locale, "fr");

  // The second argument asks to keep the change in spite of the failed write; the error is still
  // reported.
  r = rt.block_on(state->settings.update([](config::Settings& s) { s.locale = "fr"; }, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(live().locale, "fr");

  config::Settings whole = live();
  whole.locale = "de";
  r = rt.block_on(state->settings.save(whole));
  ASSERT_FALSE(r);
  // A whole save has no such choice here: when its write fails, the live locale stays fr and does
  // not become de.
  EXPECT_EQ(live().locale, "fr");
}

awaitable<void> wait_out_aborted_waiter(SharedState s) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::TaskHandle first = runtime::spawn(ex, save_part(s, 1));
  runtime::TaskHandle second = runtime::spawn(ex, save_locale(s, "l2"));
  // Both have queued their saves and wait for them.
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  // Ends the waiting task but not the save it has queued, which the caller checks by finding l2 in
  // the settings.
  second.abort();
  EXPECT_TRUE((co_await second.join()).aborted());
  EXPECT_TRUE((co_await first.join()).completed());
  // A save queued after it ends after it.
  SettingsStore::Change change = [](config::Settings& x) { x.window_height = 700; };
  // Saves run in the order they were queued, so once this one returns the aborted writer's save
  // has run too, and the result can be read without a further wait.
  auto r = co_await s->settings.update(std::move(change));
  EXPECT_TRUE(r) << r.error();
}

TEST_F(SettingsStoreTest, AWriterThatStopsWaitingStillHasItsSaveDone) {
  rt.block_on(wait_out_aborted_waiter(state));
  const config::Settings now = live();
  // From save_part with k = 1: 1024 + 1. Together with the locale and the height it shows that all
  // three saves took effect, none undoing another.
  EXPECT_EQ(now.window_width, 1025);
  EXPECT_EQ(now.locale, "l2");
  EXPECT_EQ(now.window_height, 700);
  EXPECT_EQ(file_text(), config::settings_to_file_text(now));
}

}  // namespace
}  // namespace lumivane::state
